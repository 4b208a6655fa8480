// Output events as the page gets them, whole frames built from raw chunks of 2, 16 and 64 KiB:
// ours is the session's output event (core::framed_output_event) framed by the bridge's
// frame_message, as a session and the bridge do it for every read; the peer is the same frame
// built around OpenSSL's EVP_EncodeBlock in one buffer (head, base64, tail). Both sides run
// interleaved over the same 64 MiB, best of three each; ratio = the worst of ours/OpenSSL's
// MB/s over the three sizes.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/bridge_frame.hpp"
#include "core/session_event.hpp"

namespace {

constexpr std::size_t kTotal = 64u << 20;
constexpr int kRuns = 3;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::size_t g_check = 0;

void consume(std::string_view frame) {
  g_check += frame.size() + static_cast<unsigned char>(frame[frame.size() / 2]);
}

double ours(const std::string& bytes, std::size_t chunk) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t seq = 0;
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    std::string event = mvk::core::framed_output_event(std::string_view(bytes).substr(off, chunk));
    mvk::app::Frame frame = mvk::app::frame_message(std::move(event), 7, seq++);
    consume(frame.view());
  }
  return seconds_since(start);
}

double openssl(const std::string& bytes, std::size_t chunk) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t seq = 0;
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - off);
    std::string frame = fmt::format(R"({{"t":"msg","ch":{},"seq":{},"data":{{"type":"output","data":")", 7, seq++);
    const std::size_t head = frame.size();
    frame.resize(head + (n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a terminating NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(frame.data() + head),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + off), static_cast<int>(n));
    frame.resize(head + static_cast<std::size_t>(written));
    frame.append(R"("}})");
    consume(frame);
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  std::string bytes(kTotal, '\0');
  std::mt19937_64 rng(2026);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(bytes.data() + i, &r, 8);
  }
  // The two frames must be the same text.
  {
    std::string event = mvk::core::framed_output_event(std::string_view(bytes).substr(0, 1000));
    auto frame = mvk::app::frame_message(std::move(event), 7, 0);
    std::string ref = R"({"t":"msg","ch":7,"seq":0,"data":{"type":"output","data":")";
    const std::size_t head = ref.size();
    ref.resize(head + 1336 + 1);
    ref.resize(head + static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data() + head),
                                                               reinterpret_cast<const unsigned char*>(bytes.data()), 1000)));
    ref.append(R"("}})");
    if (frame.view() != ref) {
      std::fprintf(stderr, "events bench: our frame differs from the reference frame\n");
      return 1;
    }
  }
  double worst = 1e9;
  const double mb = static_cast<double>(kTotal) / 1e6;
  for (std::size_t chunk : {std::size_t{2} << 10, std::size_t{16} << 10, std::size_t{64} << 10}) {
    double o = 1e9, p = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      o = std::min(o, ours(bytes, chunk));
      p = std::min(p, openssl(bytes, chunk));
    }
    std::printf("%2zu KiB chunks: ours %.0f MB/s, EVP_EncodeBlock frame %.0f MB/s, ratio %.2f\n", chunk >> 10, mb / o,
                mb / p, p / o);
    worst = std::min(worst, p / o);
  }
  std::printf("(check %zu)\n", g_check % 1000);
  std::printf("ratio=%.2f output frames MB/s, ours/OpenSSL EVP_EncodeBlock, worst of 2, 16 and 64 KiB chunks\n", worst);
  return 0;
}
