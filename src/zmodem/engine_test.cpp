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

Bytes cat_bytes(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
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

namespace {

SteadyTime g_now{};
SteadyTime test_clock() { return g_now; }

struct FakeClock {
  FakeClock() {
    g_now = SteadyTime{} + std::chrono::hours(1);
    clock_source() = &test_clock;
  }
  ~FakeClock() { clock_source() = [] { return std::chrono::steady_clock::now(); }; }
  void advance(std::chrono::nanoseconds d) { g_now += d; }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kZrqinit = hex(ZRQINIT, 0);

Bytes zfile(const std::string& name, std::optional<std::uint64_t> size) {
  Bytes w = build_zmodem_bin_header({ZFILE, {0, 0, 0, 1}}, true);
  Bytes info;
  if (size) info = build_zfile_info({name, size, std::nullopt}, 1, *size);
  else {
    info.assign(name.begin(), name.end());
    info.push_back(0);
  }
  build_zmodem_subpacket(w, info, ZCRCW, true);
  return w;
}

Bytes zdata(std::uint32_t pos, const Bytes& data, std::uint8_t end = ZCRCE) {
  Bytes w = build_zmodem_bin_header(ZmodemHeader::with_position(ZDATA, pos), true);
  build_zmodem_subpacket(w, data, end, true);
  return w;
}

template <class E>
const E* find_event(const std::deque<ZmodemEvent>& evs) {
  for (auto& e : evs)
    if (auto* p = std::get_if<E>(&e)) return p;
  return nullptr;
}

struct Download {
  TempDir t;
  ZmodemDetector det{[this] { return std::make_unique<DownloadFolderSink>(t.path, CollisionPolicy::rename); }, true};
  Bytes screen;
  void feed(const Bytes& b) { det.feed(b, screen); }
};

}  // namespace

TEST(ZmodemDetector, FindsStartHeadersAndShowsTheRest) {
  // Split after the fifth byte of the header: the first chunk is shown whole, the second not.
  {
    Download d;
    Bytes first = text("hello");
    first.insert(first.end(), kZrqinit.begin(), kZrqinit.begin() + 5);
    d.feed(first);
    d.feed(Bytes(kZrqinit.begin() + 5, kZrqinit.end()));
    EXPECT_EQ(d.screen, first);
    EXPECT_EQ(d.det.mode(), ZmodemDetector::Mode::receiving);
    EXPECT_EQ(d.det.take_output(32768), hex(ZRINIT, std::uint32_t{0x23} << 24));
  }
  // Text before the header in one chunk; other header types start nothing; disabled shows all.
  {
    Download d;
    d.feed(cat_bytes(text("ls\r\n"), kZrqinit));
    EXPECT_EQ(d.screen, text("ls\r\n"));
    ASSERT_FALSE(d.det.events().empty());
    EXPECT_TRUE(std::holds_alternative<ev::Started>(d.det.events().front()));
  }
  {
    Download d;
    Bytes other = hex(ZSINIT, 0);
    d.feed(other);
    EXPECT_FALSE(d.det.running());
    EXPECT_EQ(d.screen, other);
    ZmodemDetector off([] { return std::unique_ptr<DownloadSink>(); }, false);
    Bytes screen;
    off.feed(kZrqinit, screen);
    EXPECT_EQ(screen, kZrqinit);
    EXPECT_FALSE(off.running());
  }
}

TEST(ZmodemDetector, FindsAHeaderSplitAtAnyPointAndShowsExactlyTheTextBeforeIt) {
  // Text full of ZPAD bytes (and a near miss) before the header, cut in two and in three at every
  // pair of points: the screen gets the text whole and nothing of the header, the transfer starts.
  const Bytes before = text("** *\x18" "B1 **\x18" "B2x stars: ****\r\n");
  const Bytes wire = cat_bytes(before, kZrqinit);
  for (std::size_t a = 0; a <= wire.size(); ++a) {
    for (std::size_t b = a; b <= wire.size(); b += (b < before.size() ? 7 : 1)) {
      Download d;
      d.feed(Bytes(wire.begin(), wire.begin() + static_cast<long>(a)));
      d.feed(Bytes(wire.begin() + static_cast<long>(a), wire.begin() + static_cast<long>(b)));
      d.feed(Bytes(wire.begin() + static_cast<long>(b), wire.end()));
      SCOPED_TRACE("cut at " + std::to_string(a) + " and " + std::to_string(b));
      // Header bytes in a chunk that ends before the sixth (which tells an upload from a
      // download) are shown: they cannot be held back.
      std::size_t shown = before.size();
      for (std::size_t cut : {a, b})
        if (cut < before.size() + 6) shown = std::max(shown, cut);
      EXPECT_EQ(d.screen, Bytes(wire.begin(), wire.begin() + static_cast<long>(shown)));
      ASSERT_EQ(d.det.mode(), ZmodemDetector::Mode::receiving);
      EXPECT_EQ(d.det.take_output(32768), hex(ZRINIT, std::uint32_t{0x23} << 24));
    }
  }
}

TEST(ZmodemDetector, PassesOutputThroughWithoutCopyingWhileNoTransferRuns) {
  Download d;
  Bytes chunk(64 * 1024, '*');  // every byte a ZPAD: the scan must still find nothing
  for (std::size_t i = 0; i < chunk.size(); i += 3) chunk[i] = 'x';
  std::vector<std::span<const std::uint8_t>> pieces;
  for (int round = 0; round < 2; ++round) {
    pieces.clear();
    d.det.feed(chunk, [&](std::span<const std::uint8_t> p) { pieces.push_back(p); });
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].data(), chunk.data());
    EXPECT_EQ(pieces[0].size(), chunk.size());
  }
  EXPECT_FALSE(d.det.running());
}

TEST(ZmodemReceiver, DownloadEndsAndTrailingBytesAreSwallowed) {
  Download d;
  Bytes content = random_bytes(3000, 4);
  Bytes wire = cat_bytes(kZrqinit, zfile("../../etc/passwd", content.size()));
  wire = cat_bytes(wire, zdata(0, content, ZCRCE));
  wire = cat_bytes(wire, hex(ZEOF, 3000));
  wire = cat_bytes(wire, hex(ZFIN, 0));
  wire = cat_bytes(wire, text("OOprompt$ "));
  d.feed(wire);
  EXPECT_FALSE(d.det.running());
  EXPECT_EQ(d.screen, text("prompt$ "));  // the last header's CR LF and the sender's OO
  auto* done = find_event<ev::FileCompleted>(d.det.events());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->path, (d.t.path / "passwd").string());  // one safe component, in the folder
  std::ifstream in(d.t.path / "passwd", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, content);
}

TEST(ZmodemReceiver, MendedEndings) {
  // The sender's end in mid-file: that file is reported skipped before finished.
  {
    Download d;
    d.feed(cat_bytes(cat_bytes(kZrqinit, zfile("half.bin", 5000)), zdata(0, random_bytes(1000, 1))));
    d.feed(hex(ZFIN, 0));
    std::vector<std::size_t> kinds;
    for (auto& e : d.det.events()) kinds.push_back(e.index());
    auto skipped = std::find(kinds.begin(), kinds.end(), std::size_t{5});
    auto finished = std::find(kinds.begin(), kinds.end(), std::size_t{6});
    ASSERT_NE(skipped, kinds.end());
    EXPECT_LT(skipped, finished);
  }
  // A new offer in mid-file: the unfinished file is reported skipped and its part file removed
  // before the new one starts, which then arrives whole.
  {
    Download d;
    const Bytes content = random_bytes(700, 3);
    d.feed(cat_bytes(cat_bytes(kZrqinit, zfile("first.bin", 5000)), zdata(0, random_bytes(1000, 1))));
    d.feed(cat_bytes(zfile("second.bin", content.size()), zdata(0, content, ZCRCE)));
    d.feed(cat_bytes(hex(ZEOF, 700), hex(ZFIN, 0)));
    std::vector<std::string> seen;
    for (auto& e : d.det.events()) {
      if (auto* s = std::get_if<ev::FileStarted>(&e)) seen.push_back("started " + s->name);
      if (auto* s = std::get_if<ev::FileSkipped>(&e)) seen.push_back("skipped " + s->name);
      if (auto* s = std::get_if<ev::FileCompleted>(&e)) seen.push_back("completed " + s->name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"started first.bin", "skipped first.bin", "started second.bin",
                                              "completed second.bin"}));
    std::vector<std::string> files;
    for (auto& f : fs::directory_iterator(d.t.path)) files.push_back(f.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"second.bin"}) << "no part file of the first offer is left";
  }
  // A file without a size that grows past the limit is aborted with the 4 GiB text.
  {
    Download d;
    d.det.receiver_limits.max_file_bytes = 1500;
    d.feed(cat_bytes(cat_bytes(kZrqinit, zfile("endless", std::nullopt)), zdata(0, random_bytes(1024, 1))));
    d.feed(zdata(1024, random_bytes(1024, 2)));
    auto* failed = find_event<ev::Failed>(d.det.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, kOver4GiB);
    Bytes out = d.det.take_output(32768);
    EXPECT_TRUE(std::search(out.begin(), out.end(), kAbortSequence.begin(), kAbortSequence.end()) != out.end());
    EXPECT_TRUE(fs::is_empty(d.t.path)) << "the part file is deleted";
  }
  // A sender that keeps restarting at the same offset without delivering is stopped.
  {
    Download d;
    d.feed(cat_bytes(kZrqinit, zfile("stuck.bin", 5000)));
    for (int i = 0; i < 40 && d.det.running(); ++i) d.feed(zdata(777, random_bytes(10, 1)));
    auto* failed = find_event<ev::Failed>(d.det.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, kNoProgress);
  }
}

TEST(ZmodemDetector, TimeOutsAndLostConnections) {
  FakeClock clock;
  // Quiet for exactly 60 s is not a time-out; a nanosecond more is.
  {
    Download d;
    d.feed(kZrqinit);
    clock.advance(std::chrono::seconds(60));
    d.det.check_timeouts(g_now);
    EXPECT_TRUE(d.det.running());
    d.det.check_timeouts(g_now + std::chrono::nanoseconds(1));
    EXPECT_FALSE(d.det.running());
    auto* failed = find_event<ev::Failed>(d.det.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, kTimedOut);
  }
  // Traffic that moves nothing keeps the line busy but ends after 60 s all the same.
  {
    Download d;
    d.feed(kZrqinit);
    for (int s = 0; s < 7; ++s) {
      clock.advance(std::chrono::seconds(10));
      d.feed(kZrqinit);  // answered with ZRINIT, no progress
      d.det.check_timeouts(g_now);
    }
    EXPECT_FALSE(d.det.running());
    auto* failed = find_event<ev::Failed>(d.det.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, kNoProgress);
  }
  // A sender waiting for the user's files gets 300 s.
  {
    ZmodemDetector det([] { return std::unique_ptr<DownloadSink>(); }, true);
    Bytes screen;
    det.feed(hex(ZRINIT, 0), screen);
    clock.advance(std::chrono::seconds(299));
    det.check_timeouts(g_now);
    EXPECT_TRUE(det.running());
    clock.advance(std::chrono::seconds(2));
    det.check_timeouts(g_now);
    EXPECT_FALSE(det.running());
  }
  // A lost connection ends the transfer, sends nothing into the next shell and shows its output.
  {
    Download d;
    d.feed(cat_bytes(kZrqinit, zfile("x.bin", 5000)));
    d.det.connection_lost();
    EXPECT_FALSE(d.det.running());
    EXPECT_TRUE(d.det.take_output(32768).empty());
    auto* failed = find_event<ev::Failed>(d.det.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, kConnectionLost);
    d.screen.clear();
    d.feed(text("Welcome back\r\n"));
    EXPECT_EQ(d.screen, text("Welcome back\r\n"));
  }
}

TEST(ZmodemSink, PartFilesAndNames) {
  TempDir t;
  // Two downloads of one name at once write separate part files.
  DownloadFolderSink a(t.path, CollisionPolicy::rename), b(t.path, CollisionPolicy::rename);
  ASSERT_FALSE(a.begin_download({"same.txt", 3, std::nullopt}));
  ASSERT_FALSE(b.begin_download({"same.txt", 3, std::nullopt}));
  EXPECT_NE(*a.part_path(), *b.part_path());
  EXPECT_TRUE(a.part_path()->filename().string().ends_with(".maravelkin-part"));
  ASSERT_FALSE(a.write_download(text("aaa")));
  ASSERT_FALSE(b.write_download(text("bbb")));
  auto ra = a.finish_download(), rb = b.finish_download();
  ASSERT_TRUE(ra.path && rb.path) << ra.error << rb.error;
  EXPECT_EQ(ra.path->filename(), "same.txt");
  EXPECT_EQ(rb.path->filename(), "same (1).txt");
  // A link planted at the final name is neither followed nor replaced, whatever the policy.
  fs::path target = t.path / "elsewhere";
  write_file(target, text("keep"));
  fs::create_symlink(target, t.path / "link.txt");
  for (auto policy : {CollisionPolicy::overwrite, CollisionPolicy::rename}) {
    DownloadFolderSink s(t.path, policy);
    ASSERT_FALSE(s.begin_download({"link.txt", 3, std::nullopt}));
    ASSERT_FALSE(s.write_download(text("new")));
    auto r = s.finish_download();
    ASSERT_TRUE(r.path) << r.error;
    EXPECT_NE(r.path->filename(), "link.txt");
  }
  EXPECT_TRUE(fs::is_symlink(t.path / "link.txt"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  // Names that leave nothing usable are refused without touching the disk.
  DownloadFolderSink s(t.path / "never", CollisionPolicy::rename);
  EXPECT_EQ(s.begin_download({"../ ..", 1, std::nullopt}).value_or(""), "unsafe file name \"../ ..\"");
  EXPECT_EQ(s.write_download(text("x")).value_or(""), "no file is open");
  EXPECT_FALSE(fs::exists(t.path / "never"));
}

TEST(ZmodemSender, RepeatedOffersAreCapped) {
  ZmodemSender s;
  TempDir t;
  auto f = open_upload_file(write_file(t.path / "o.bin", random_bytes(10, 1)));
  ASSERT_TRUE(f.file);
  std::vector<ZmodemUploadFile> files;
  files.push_back(std::move(*f.file));
  s.step(hex(ZRINIT, 0));
  s.queue_upload(std::move(files));
  for (int i = 0; i < 20 && !s.done(); ++i) s.step(hex(ZNAK, 0));
  ASSERT_TRUE(s.done());
  auto* failed = find_event<ev::Failed>(s.events());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, kNoProgress);
  // Folders and missing paths are no upload.
  EXPECT_EQ(open_upload_file(t.path).error, "not a regular file");
  EXPECT_FALSE(open_upload_file(t.path / "missing").file);
}
