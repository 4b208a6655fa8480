// Fuzzes the ZMODEM detector and the receiver behind it with a remote terminal's output, fed in
// pieces whose sizes the first bytes choose. Besides memory errors it checks:
//  - the screen never gets more bytes than came in, and with ZMODEM off it gets exactly them;
//  - the download sink sees begin, writes, then finish or abort, in that order, and never more
//    file bytes than came in;
//  - a cancel may come at any point of an exchange.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "zmodem/detector.hpp"

using namespace mvk::zmodem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Tally {
  std::uint64_t written = 0;
};

class CheckingSink final : public DownloadSink {
 public:
  explicit CheckingSink(Tally& tally) : tally_(tally) {}
  SinkError begin_download(const ZmodemFileInfo&) override {
    check(!open_);
    open_ = true;
    return std::nullopt;
  }
  SinkError write_download(std::span<const std::uint8_t> bytes) override {
    check(open_);
    tally_.written += bytes.size();
    return std::nullopt;
  }
  FinishResult finish_download() override {
    check(open_);
    open_ = false;
    return {std::filesystem::path("/nonexistent/fuzz"), {}};
  }
  void abort_download() override { open_ = false; }

 private:
  Tally& tally_;
  bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t step = data[0];
  const bool cancel_midway = data[1] & 1;
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  Tally tally;
  ZmodemDetector det([&] { return std::make_unique<CheckingSink>(tally); }, true);
  Bytes screen;
  std::size_t at = 0, piece = 0;
  while (at < stream.size()) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + ((step >> (piece++ % 8)) & 0x3f) * 7);
    det.feed(stream.subspan(at, n), screen);
    (void)det.take_output(1 << 16);
    at += n;
    if (cancel_midway && at > stream.size() / 2 && det.running()) {
      det.cancel(std::string("fuzz"));
      (void)det.take_output(1 << 16);
    }
  }
  check(screen.size() <= stream.size());
  check(tally.written <= stream.size());
  det.cancel(std::nullopt);
  (void)det.take_output(1 << 16);
  det.events().clear();

  ZmodemDetector off([] { return std::unique_ptr<DownloadSink>(); }, false);
  Bytes plain;
  off.feed(stream, plain);
  check(std::equal(plain.begin(), plain.end(), stream.begin(), stream.end()));
  return 0;
}
