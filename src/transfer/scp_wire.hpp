#pragma once
// The record protocol of the remote `scp` program, without the channel: the commands that start
// it, its record lines, its one-byte replies and the order a download accepts records in. Kept
// apart from the exchange (scp.cpp) so that every byte a server sends can be checked here alone.
//
// Wire decisions:
// - Records are one line each: "C<mode> <size> <name>\n" (file), "D<mode> 0 <name>\n" (folder
//   begins), "E\n" (folder ends), "T..." (times, acknowledged and ignored). The mode is not
//   read; the size is decimal (a leading '+' is allowed, as the server's strtoull takes it).
// - A reply is one byte: 0 for success, 1 (warning) or 2 (error) followed by a message line.
// - Names are taken as the bytes the server sent and must be one safe local file name (UTF-8
//   included: a name that is not is refused, never decoded into one that two names could
//   share); they never hold a line feed. Messages are decoded, invalid bytes becoming U+FFFD.
// - A download accepts exactly one top-level record, only with the requested name; an "E" with
//   no folder open is ignored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "transfer/error.hpp"

namespace mvk::transfer {

// The path in single quotes for the remote shell ('\'' for each quote inside).
std::string quote_remote_path(std::string_view path);
// "scp -t -d -- PATH" or "scp -t -r -d -- PATH"; "scp -f -r -- PATH".
std::string scp_sink_command(std::string_view remote_folder, bool folder);
std::string scp_source_command(std::string_view remote_path);
// "test -e PATH -o -h PATH && echo taken || echo free": "taken" when the host has anything of
// that name (a dangling link too), "free" when it has nothing. One test and one list that every
// usual login shell reads alike; a host that runs nothing but scp answers neither.
std::string scp_exists_command(std::string_view remote_path);

inline constexpr std::size_t kMaxScpLine = 4096;

struct ScpRecord {
  char kind = 'C';
  std::uint64_t size = 0;
  std::string name;
};
// A 'C' or 'D' line without its line feed: mode (not read), size, name (spaces kept).
core::Result<ScpRecord, TransferError> parse_scp_record(std::string_view line);
// The name is one safe local file name and holds no line feed.
core::Result<void, TransferError> check_scp_name(std::string_view name);

// The first byte of a reply: false for success, true when a message line follows (1 or 2);
// any other byte is a protocol error.
core::Result<bool, TransferError> scp_reply_has_message(std::uint8_t first);
// The failure a message line (without its line feed) stands for: Remote with the text, trimmed.
TransferError scp_remote_message(std::string_view line);

// UTF-8 text of bytes from the peer: invalid bytes become U+FFFD.
std::string scp_decoded(std::string_view bytes);
// "0x%02x".
std::string scp_hex_byte(std::uint8_t b);

// What a download does with one record line of the source.
struct ScpStep {
  enum class Kind {
    Folder,     // make the folder `record.name` and go into it
    File,       // receive `record.size` bytes into the file `record.name`
    FolderEnd,  // go back up one folder
    Nothing,    // acknowledge only (times, an "E" with no folder open)
  };
  Kind kind = Kind::Nothing;
  ScpRecord record;
  bool top_level = false;  // the requested item itself
};

// The records of one download in the order the source sends them.
class ScpDownloadSequence {
 public:
  explicit ScpDownloadSequence(std::string requested) : requested_(std::move(requested)) {}
  // One record line without its line feed: the step it asks for, or the failure that ends the
  // download (a message line from the source, a malformed or unexpected record).
  core::Result<ScpStep, TransferError> next(std::string_view line);
  // Folders open below the top level (0 at the top).
  std::size_t depth() const { return depth_; }

 private:
  std::string requested_;
  std::size_t depth_ = 0;
  bool top_level_done_ = false;
};

}  // namespace mvk::transfer
