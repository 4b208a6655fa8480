#pragma once
// Helpers for the capture tests: private temporary folders and running a tool.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mvk::session_log::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("mvk-capture-" + std::to_string(::getpid()) + "-XXXXXX"))
                           .string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Runs a shell command line (test fixtures only) and returns its standard output.
inline std::string run_tool(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

// Sets a file's (or a link's own) last-write time with touch -d, as a user's tool would.
inline bool touch_at(const std::filesystem::path& p, const std::string& when) {
  int st = 0;
  run_tool("touch -h -d '" + when + "' '" + p.string() + "'", &st);
  return st == 0;
}

}  // namespace mvk::session_log::testing
