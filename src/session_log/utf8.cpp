#include "session_log/utf8.hpp"

namespace mvk::session_log {

namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid sequence at p (1..4), 0 when ill-formed; `*maximal` gets the length of the
// maximal subpart to replace, `*truncated` is set when the input ends inside a valid prefix.
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t* maximal,
                        bool* truncated) {
  *truncated = false;
  *maximal = 1;
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= n) {
      *truncated = true;
      *maximal = i;
      return 0;
    }
    unsigned char c = p[i];
    bool ok = (i == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      *maximal = i;
      return 0;
    }
  }
  return need;
}

// Decodes `in`; returns the number of bytes at the end that form an incomplete sequence (kept
// for later when `keep_tail`).
std::size_t decode(std::string_view in, std::string& text, bool keep_tail) {
  auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0, run = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal;
    bool truncated;
    std::size_t len = sequence_at(p + i, n - i, &maximal, &truncated);
    if (len) {
      i += len;
      continue;
    }
    text.append(in.data() + run, i - run);
    if (truncated && keep_tail) return n - i;
    text.append(kReplacement);
    i += maximal;
    run = i;
  }
  text.append(in.data() + run, n - run);
  return 0;
}
}  // namespace

void decode_utf8_carry(std::string& carry, std::span<const std::uint8_t> chunk, std::string& text) {
  carry.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  std::size_t tail = decode(carry, text, true);
  carry.erase(0, carry.size() - tail);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  decode(bytes, text, false);
  return text;
}

}  // namespace mvk::session_log
