// The sanitizer pass fails on a report from any instrumented process, also one whose exit status
// no test looks at (a helper, the core binary behind the bridge). A planted fault of each kind runs
// as such a process, under the options that tests/sanitizers/run sets, with the report folder moved
// to one of its own; each must leave one report there that names the fault, and a clean run none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_paths.hpp"
#include "peers/peers.hpp"

namespace fs = std::filesystem;
namespace peers = mvk::peers;

namespace {

// The options as tests/sanitizers/run set them, with log_path pointing at `folder`.
std::string moved(const char* name, const std::string& folder) {
  const char* value = std::getenv(name);
  std::string out;
  std::stringstream in(value ? value : "");
  for (std::string item; std::getline(in, item, ':');)
    if (item.rfind("log_path=", 0) != 0) out += item + ":";
  return out + "log_path=" + folder + "/report";
}

// Runs the plant with one fault; its exit status is left unread, as a helper's may be.
void run_plant(const std::string& kind, const std::string& folder) {
  const std::string plant = std::string(MVK_BINARY_DIR) + "/tests/sanitizers/mvk_sanitizer_plant";
  const std::string asan = "ASAN_OPTIONS=" + moved("ASAN_OPTIONS", folder);
  const std::string ubsan = "UBSAN_OPTIONS=" + moved("UBSAN_OPTIONS", folder);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    putenv(const_cast<char*>(asan.c_str()));
    putenv(const_cast<char*>(ubsan.c_str()));
    execl(plant.c_str(), plant.c_str(), kind.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << "cannot start " << plant;
}

std::vector<std::string> reports(const std::string& folder) {
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream f(entry.path());
    texts.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return texts;
}

TEST(SanitizerReports, EachPlantedFaultLeavesOneReportNamingItAndACleanRunNone) {
  ASSERT_NE(std::getenv("ASAN_OPTIONS"), nullptr) << "run through tests/sanitizers/run";
  struct Case {
    const char* kind;
    const char* names;  // empty: no report at all
  } cases[] = {
      {"use-after-free", "AddressSanitizer: heap-use-after-free"},
      {"undefined", "runtime error: signed integer overflow"},
      {"leak", "LeakSanitizer: detected memory leaks"},
      {"none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    peers::TempDir folder;
    run_plant(c.kind, folder.path);
    const auto found = reports(folder.path);
    if (*c.names == 0) {
      EXPECT_TRUE(found.empty()) << found.front();
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(c.names), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("plant.cpp"), std::string::npos) << "the report points at the fault's line\n" << found[0];
  }
}

}  // namespace
