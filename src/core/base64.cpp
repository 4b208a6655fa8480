#include "core/base64.hpp"

#include <array>
#include <cstring>

namespace mvk::core {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit input value.
struct PairTable {
  std::array<char, 4096 * 2> t{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      t[2 * i] = kAlphabet[i >> 6];
      t[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

struct DecodeTable {
  std::array<std::int8_t, 256> t{};
  constexpr DecodeTable() {
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr DecodeTable kDecode;
}  // namespace

char* base64_encode_to(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, &kPairs.t[(v >> 12) * 2], 2);
    std::memcpy(out + 2, &kPairs.t[(v & 0xFFF) * 2], 2);
    out += 4;
  }
  if (n - i == 1) {
    const std::uint32_t v = in[i];
    *out++ = kAlphabet[v >> 2];
    *out++ = kAlphabet[(v & 3) << 4];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = std::uint32_t(in[i]) << 8 | in[i + 1];
    *out++ = kAlphabet[v >> 10];
    *out++ = kAlphabet[(v >> 4) & 63];
    *out++ = kAlphabet[(v & 15) << 2];
    *out++ = '=';
  }
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  const std::size_t old = out.size();
  out.resize(old + base64_encoded_size(bytes.size()));
  base64_encode_to(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data() + old);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    const int a = kDecode.t[static_cast<unsigned char>(s[i])];
    const int b = kDecode.t[static_cast<unsigned char>(s[i + 1])];
    if (a < 0 || b < 0) return std::nullopt;
    if (last && s[i + 2] == '=') {
      if (s[i + 3] != '=' || (b & 15) != 0) return std::nullopt;
      out.push_back(static_cast<char>(a << 2 | b >> 4));
      break;
    }
    const int c = kDecode.t[static_cast<unsigned char>(s[i + 2])];
    if (c < 0) return std::nullopt;
    if (last && s[i + 3] == '=') {
      if ((c & 3) != 0) return std::nullopt;
      out.push_back(static_cast<char>(a << 2 | b >> 4));
      out.push_back(static_cast<char>((b & 15) << 4 | c >> 2));
      break;
    }
    const int d = kDecode.t[static_cast<unsigned char>(s[i + 3])];
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<char>(a << 2 | b >> 4));
    out.push_back(static_cast<char>((b & 15) << 4 | c >> 2));
    out.push_back(static_cast<char>((c & 3) << 6 | d));
  }
  return out;
}

}  // namespace mvk::core
