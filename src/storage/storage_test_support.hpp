#pragma once
// Test support for the storage tests: the sqlite3 command-line tool as an independent client of
// the same file, a capture of the log lines and a fixture with a fresh database.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/test_process.hpp"
#include "peers/peers.hpp"
#include "storage/storage.hpp"

namespace mvk::storage::testing {

using peers::TempDir;

// Runs `script` through the sqlite3 command-line tool on `db`; returns its output, failing the
// test when the tool reports an error.
inline std::string cli(const std::filesystem::path& db, const std::string& script) {
  auto r = core::testing::run_process({"sqlite3", "-batch", "-bail", db.string()}, script);
  EXPECT_EQ(r.status, 0) << "sqlite3 failed: " << r.err << "\nscript:\n" << script;
  return r.out;
}

// Every log line written from now on through loggers made after install(), newest last.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::vector<std::string> lines() {
    auto all = sink_->last_formatted();
    for (auto& l : all) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return all;
  }
  // Lines written after `mark` (a previous lines().size()).
  std::vector<std::string> since(std::size_t mark) {
    auto all = lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

 private:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %n %v");
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::set_level(spdlog::level::debug);
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A test with a freshly opened database file of its own.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_storage(path_);
    ASSERT_TRUE(s) << fmt_storage_error(s.error());
    storage_ = *s;
  }
  TempDir dir_;
  std::filesystem::path path_ = dir_.file("maravelkin.db");
  std::shared_ptr<Storage> storage_;
};

}  // namespace mvk::storage::testing
