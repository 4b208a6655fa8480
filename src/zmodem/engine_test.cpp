#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "zmodem/detector.hpp"

using namespace mvk::zmodem;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / ("mvk-zm-unit-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

fs::path write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

Bytes hex(std::uint8_t type, std::uint32_t pos) { return build_zmodem_hex_header(ZmodemHeader::with_position(type, pos)); }

// Reads what a sender produced, as a receiver would: headers and the data of data subpackets.
struct Wire {
  std::vector<ZmodemHeader> headers;
  std::vector<Bytes> subpackets;
  std::vector<std::uint8_t> frame_ends;
  int errors = 0;
  void read(const Bytes& bytes) {
    for (auto b : bytes) {
      auto e = parser.parse_byte(b);
      if (e.kind == ZmodemParseEvent::header) headers.push_back(e.hdr);
      if (e.kind == ZmodemParseEvent::data) {
        subpackets.emplace_back(e.bytes.begin(), e.bytes.end());
        frame_ends.push_back(e.frame_end);
      }
      if (e.kind == ZmodemParseEvent::header_error || e.kind == ZmodemParseEvent::data_error) ++errors;
    }
  }
  ZmodemFrameParser parser;
};

}  // namespace

TEST(ZmodemSender, RepositionResendsFromTheAskedOffset) {
  TempDir t;
  Bytes content = random_bytes(10240, 1);
  auto path = write_file(t.path / "f.bin", content);
  ZmodemSender s;
  s.step(hex(ZRINIT, std::uint32_t{CANFC32} << 24));
  auto f = open_upload_file(path);
  ASSERT_TRUE(f.file) << f.error;
  std::vector<ZmodemUploadFile> files;
  files.push_back(std::move(*f.file));
  s.queue_upload(std::move(files));
  Wire w;
  w.read(s.send_data(32768));
  s.step(hex(ZRPOS, 0));
  Bytes first = s.send_data(4000);  // stops after the subpacket that passes the budget
  w.read(first);
  s.step(hex(ZRPOS, 2048));
  w.read(s.send_data(1 << 20));
  EXPECT_EQ(w.errors, 0);
  ASSERT_GE(w.headers.size(), 4u);
  EXPECT_EQ(w.headers[0].type, ZFILE);
  EXPECT_EQ(w.headers[1].type, ZDATA);
  EXPECT_EQ(w.headers[2].type, ZDATA);
  EXPECT_EQ(w.headers[2].position(), 2048u);
  EXPECT_EQ(w.headers.back().type, ZEOF);
  EXPECT_EQ(w.headers.back().position(), 10240u);
  Bytes got;
  // The data after the second ZDATA, from offset 2048.
  // The ZFILE information, four subpackets from offset 0, and the empty one that closed that frame.
  std::size_t before = 1 + 4 + 1;
  EXPECT_TRUE(w.subpackets[5].empty());
  EXPECT_EQ(w.frame_ends[5], ZCRCE);
  for (std::size_t i = before; i < w.subpackets.size(); ++i) got.insert(got.end(), w.subpackets[i].begin(), w.subpackets[i].end());
  EXPECT_EQ(got, Bytes(content.begin() + 2048, content.end()));
}
