// The WHATWG basic URL parser, reduced to what an absolute https URL needs: the special
// authority, the host parser (domain to ASCII by UTS #46, IPv4 with its hex and octal parts,
// IPv6), the port, and the path, query and fragment with their percent-encode sets.
#include "app/update_url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <vector>

namespace mvk::app {
namespace {

using core::fail;
using Parsed = core::Result<std::string, std::string>;

bool is_c0_control(unsigned char c) { return c <= 0x1f; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The character must already have passed is_hex_digit: whatever is not a digit or a lower-case
// letter is taken as A to F, so other input gives a meaningless number.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// Control bytes and everything from 0x7f up are escaped whatever the set, so UTF-8 text goes out
// byte by byte: é becomes %C3%A9. The percent sign is in none of the sets, so an escape already
// present, such as %20, passes through unchanged instead of turning into %2520.
bool in_set(unsigned char c, EncodeSet set) {
  if (is_c0_control(c) || c > 0x7e) return true;
  const auto any = [c](std::string_view s) { return s.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Decodes once, left to right, and copies a percent sign that lacks two hex digits as it stands.
// %2541 gives %41, not A, and parse_host then refuses the host because a percent sign is left in
// it.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv4 --------------------------------------------------------------------------------

// The IPv4 number parser: nullopt on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Nothing is left here only for the bare prefix 0x, which counts as zero.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex_digit(c)) d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    n = n * radix + d;
    // The cap also keeps the next multiplication far below 64 bits, so a very long number cannot
    // wrap round to a small one that would pass the range checks in parse_ipv4.
    if (n > (std::uint64_t{1} << 40)) n = std::uint64_t{1} << 40;  // already out of every range
  }
  return n;
}

// The parts are views into s, so the caller's text must outlive them. Even empty text gives one
// part, so callers may use back() straight away; "a." gives two, the second empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Parsed parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(std::string("invalid IPv4 address"));
  // The last number fills all the bytes the earlier ones leave, so its limit depends on the count:
  // below 2^32 when it stands alone, below 2^16 as the third, below 256 as the fourth.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return fail(std::string("invalid IPv4 address"));
  std::uint64_t ip = numbers.back();
  // Earlier numbers take the bytes from the top down: 1.2.3 becomes 3 + (1 << 24) + (2 << 16),
  // which is written as 1.2.0.3.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// ---- IPv6 --------------------------------------------------------------------------------

Parsed parse_ipv6(std::string_view in) {
  const auto bad = [] { return fail(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, which no byte can equal because bytes are widened as unsigned.
  // This lets the parser look ahead without checking the length each time.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // The array has eight places, so further text after the eighth piece must be refused before
    // anything is written.
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      // compress remembers the index just after the gap, and the gap itself takes one piece for
      // now. A second "::" is refused above because the two lengths could not be told apart.
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits were read as hexadecimal before the dot showed that this is a dotted IPv4 tail,
      // so they are read again as decimal. The tail needs two pieces, hence no start beyond index
      // 6.
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return bad();
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return bad();
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal numbers share one 16-bit piece, the first in the high byte: 192.168 gives
        // 192 * 256 + 168 = 0xc0a8. The index therefore moves on after the second and the fourth
        // number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by another piece or by a second colon, so "1:" is refused.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces after the gap were stored right behind it and now move to the end, last one first,
  // trading places with zeros. For "1::2", piece is 3 and compress is 2, so one swap takes the 2
  // from index 2 to index 7. Without a gap exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at index 0 there is none yet and both are written.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    for (std::uint16_t v = address[i]; v; v >>= 4) h.insert(h.begin(), kHex[v & 15]);
    out += h.empty() ? "0" : h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Domains -----------------------------------------------------------------------------

bool forbidden_domain_code_point(unsigned char c) {
  return is_c0_control(c) || c == 0x7f || std::string_view(" #/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Plain ASCII names without an "xn--" label are just lower-cased and skip ICU. The rest go through
// UTS #46 mapping, which also checks that existing Punycode labels are valid.
Parsed domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string lower;
    for (char c : domain) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    bool punycode = false;
    for (auto label : split_dots(lower)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return fail(std::string("invalid international domain name"));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // CheckHyphens and VerifyDnsLength are off in the URL Standard.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                     UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // This check must come before the resize: if the output did not fit, n is the length needed and
  // not the length written.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail(std::string("invalid international domain name"));
  out.resize(static_cast<std::size_t>(n));
  // The mapping drops some characters, such as the soft hyphen, so a host that was not empty can
  // become empty here.
  if (out.empty()) return fail(std::string("empty host"));
  return out;
}

// Brackets are tested on the raw text, before any decoding. For a domain, the forbidden characters
// and the numeric ending are tested after decoding and mapping, since both can produce new ones:
// %2F turns into a slash, and full-width digits turn into ASCII digits.
Parsed parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return fail(std::string("invalid domain character"));
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Tested on segments that are already percent-encoded; as encoding leaves existing escapes alone,
// the spelling %2e still arrives here and counts as a dot.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string lower;
  for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// Cuts the text from left to right and rebuilds href from the normalised parts instead of copying
// the input. HTTPS:\\Example.com:443/a/../b?q gives host example.com, no port, path /b and href
// ending in example.com/b?q. The first defect met ends the parse.
core::Result<HttpsUrl, std::string> parse_https_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  const auto colon = text.find(':');
  if (colon == std::string::npos) return fail(std::string("relative URL without a base"));
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (scheme != "https") return fail(std::string("unsupported scheme"));

  // rest, and the views cut from it below, point into text, which must stay unchanged from here
  // on.
  std::string_view rest(text);
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // Authority: up to the first '/', '\', '?' or '#'; the last '@' ends the user information.
  std::size_t end = 0;
  while (end < rest.size() && std::string_view("/\\?#").find(rest[end]) == std::string_view::npos) ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  HttpsUrl url;
  std::string username, password;
  // Earlier "@" signs belong to the user information and are escaped: a@b@host has the user name
  // a%40b. The first colon ends the user name, and later ones become %3A in the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    bool password_seen = false;
    for (char c : userinfo) {
      if (c == ':' && !password_seen) {
        password_seen = true;
        continue;
      }
      percent_encode(password_seen ? password : username, static_cast<unsigned char>(c), EncodeSet::Userinfo);
    }
    if (authority.empty()) return fail(std::string("empty host"));
  }

  // Host and port: the port starts at the first ':' outside brackets.
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  // Colons inside brackets belong to the IPv6 address: "[::1]:8443" splits into "[::1]" and
  // "8443".
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      has_port = true;
      break;
    }
  }
  if (host_text.empty()) return fail(std::string("empty host"));
  auto host = parse_host(host_text);
  if (!host) return fail(host.error());
  url.host = *host;
  // A colon with nothing after it is accepted and means the default port.
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return fail(std::string("invalid port number"));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps the sum from overflowing however long the text is, while
      // leading zeros stay harmless: 00443 is 443.
      if (port > 65535) return fail(std::string("invalid port number"));
    }
    if (port != 443) url.port = static_cast<std::uint16_t>(port);
  }

  // Path: segments split at '/' or '\', dot segments resolved.
  std::vector<std::string> segments;
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string buffer;
  std::size_t i = 0;
  // The end of the text acts as one more terminator, so the last segment takes the same route as
  // the others. The loop leaves i on the "?" or "#", where the query and fragment code picks up.
  for (;; ++i) {
    const int c = i < rest.size() ? static_cast<unsigned char>(rest[i]) : -1;
    if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = c == '/' || c == '\\';
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment behind, which keeps the closing
        // slash: /a/b/.. becomes /a/. At the root there is nothing to pop, so ".." cannot climb
        // higher.
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        // Empty segments are kept, so /a//b stays as it is, and a URL without a path gets one
        // empty segment and thus the path "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
      continue;
    }
    percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
  }
  for (const auto& s : segments) url.path += "/" + s;

  std::string query, fragment;
  // The flags tell an empty query or fragment from an absent one: a bare "?" or "#" stays in href.
  bool has_query = false, has_fragment = false;
  if (i < rest.size() && rest[i] == '?') {
    has_query = true;
    for (++i; i < rest.size() && rest[i] != '#'; ++i)
      percent_encode(query, static_cast<unsigned char>(rest[i]), EncodeSet::SpecialQuery);
  }
  if (i < rest.size() && rest[i] == '#') {
    has_fragment = true;
    for (++i; i < rest.size(); ++i) percent_encode(fragment, static_cast<unsigned char>(rest[i]), EncodeSet::Fragment);
  }

  url.href = "https://";
  // When both parts are empty the "@" is dropped too; a password without a user name keeps its
  // leading colon.
  if (!username.empty() || !password.empty()) {
    url.href += username;
    if (!password.empty()) url.href += ":" + password;
    url.href += "@";
  }
  url.href += url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path;
  if (has_query) url.href += "?" + query;
  if (has_fragment) url.href += "#" + fragment;
  return url;
}

}  // namespace mvk::app
