// Local file-name rules used by the download sink.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mvk::zmodem {

std::optional<std::string> sanitize_local_file_name(const std::string& remote_name);

// True unless lstat of folder/name fails with ENOENT.
bool local_name_taken(const std::filesystem::path& folder, const std::string& name);

struct FreeName {
  std::optional<std::string> name;
  std::string error;
};
FreeName free_local_name(const std::filesystem::path& folder, const std::string& wanted);

}  // namespace mvk::zmodem
