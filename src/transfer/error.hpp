#pragma once
// TransferError: the one error of every transfer operation (queue jobs, the local side, the
// SFTP and command channels of a session, the browsing commands). Eight kinds with fixed texts;
// format_transfer_error gives the text every user shows (a job's `error`, a command's message).
#include <string>
#include <system_error>

namespace mvk::ssh {
struct SftpError;
}

namespace mvk::transfer {

struct TransferError {
  enum class Kind { Io, Remote, Sftp, Protocol, UnsafeName, Exists, Cancelled, NotConnected };
  Kind kind = Kind::Io;
  std::string text;  // empty for Cancelled and NotConnected

  static TransferError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static TransferError remote(std::string t) { return {Kind::Remote, std::move(t)}; }
  static TransferError sftp(std::string t) { return {Kind::Sftp, std::move(t)}; }
  static TransferError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static TransferError unsafe_name(std::string name) { return {Kind::UnsafeName, std::move(name)}; }
  static TransferError exists(std::string name) { return {Kind::Exists, std::move(name)}; }
  static TransferError cancelled() { return {Kind::Cancelled, {}}; }
  static TransferError not_connected() { return {Kind::NotConnected, {}}; }

  bool operator==(const TransferError&) const = default;
};

// "<text>", "remote error: <text>", "SFTP error: <text>", "protocol error: <text>",
// "unsafe name from the server: <quoted name>", "<name> already exists (skipped)",
// "the transfer was cancelled", "the session is not connected".
std::string format_transfer_error(const TransferError& e);

// A local I/O failure: the system's message, then " (os error N)".
TransferError transfer_error_from_io(const std::error_code& ec);
TransferError transfer_error_from_errno(int err);
// A failure of the SFTP client: Sftp with the client's text.
TransferError transfer_error_from_sftp(const ssh::SftpError& e);

// The name in double quotes: '"' and '\' escaped, \t \r \n \0, other characters that do not
// print (controls, format characters, surrogates, private use, unassigned, line and paragraph
// separators, spaces other than U+0020, combining marks) as \u{hex}.
std::string quoted_name(std::string_view name);

}  // namespace mvk::transfer
