#pragma once
// The built page (ui/dist), embedded in the program by the build.
#include <span>
#include <string_view>

namespace mvk::app {

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/index-....js", ...
  std::string_view bytes;
};

std::span<const PageFile> page_files();
const PageFile* find_page_file(std::string_view path);
std::string_view content_type_for(std::string_view path);

}  // namespace mvk::app
