/*
 * Reduces a name sent by the remote side to one local file name, then finds a variant of it that
 * is unused in a folder. Sanitizing comes first, since the search joins the name to the folder as
 * it stands. The search reserves nothing: its answer holds for the moment of the lstat call.
 */
#include "zmodem/names.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace mvk::zmodem {
namespace {

// strchr would also match NUL, but the first test has already caught it. Bytes from 0x80 up pass,
// which keeps UTF-8 intact.
bool forbidden(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr;
}

bool reserved_device(const std::string& name) {
  // The part before the first dot decides, so "nul.tar.gz" is reserved while "COM10" is not.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t')) stem.pop_back();
  if (stem.empty()) return false;
  std::string up;
  for (char c : stem) up.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  static const char* kNames[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4",
                                 "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                 "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (auto* n : kNames)
    if (up == n) return true;
  return false;
}

}  // namespace

std::optional<std::string> sanitize_local_file_name(const std::string& remote_name) {
  std::string_view rest(remote_name);
  std::string piece;
  bool found = false;
  while (true) {
    auto cut = rest.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (!last.empty() && last != "." && last != "..") {
      piece = std::string(last);
      found = true;
      break;
    }
    // Otherwise drop the unusable last part and retry: "a/b/" gives "b", "dir/.." gives "dir".
    if (cut == std::string_view::npos) break;
    rest = rest.substr(0, cut);
  }
  if (!found) return std::nullopt;
  for (auto& c : piece)
    if (forbidden(static_cast<unsigned char>(c))) c = '_';
  while (!piece.empty() && (piece.back() == ' ' || piece.back() == '.')) piece.pop_back();
  // A name such as "..." gets past the loop above and is emptied by the trimming.
  if (piece.empty()) return std::nullopt;
  if (reserved_device(piece)) piece = "_" + piece;
  if (piece.size() > 255) {
    // Backs up while the first dropped byte is a UTF-8 continuation byte, so a character is never
    // split.
    std::size_t n = 255;
    while (n > 0 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
    piece.resize(n);
  }
  return piece;
}

bool local_name_taken(const std::filesystem::path& folder, const std::string& name) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as taken, as does a name that cannot
  // be examined.
  return !(::lstat((folder / name).c_str(), &st) != 0 && errno == ENOENT);
}

FreeName free_local_name(const std::filesystem::path& folder, const std::string& wanted) {
  if (!local_name_taken(folder, wanted)) return {wanted, {}};
  auto dot = wanted.rfind('.');
  std::string stem = wanted, ext;
  // A leading dot is not an extension: ".profile" becomes ".profile (1)", "a.tar.gz" becomes
  // "a.tar (1).gz".
  if (dot != std::string::npos && dot != 0) {
    stem = wanted.substr(0, dot);
    ext = wanted.substr(dot);
  }
  for (int n = 1; n <= 9999; ++n) {
    std::string cand = stem + " (" + std::to_string(n) + ")" + ext;
    if (!local_name_taken(folder, cand)) return {cand, {}};
  }
  return {std::nullopt, "no free name for " + wanted};
}

}  // namespace mvk::zmodem
