#pragma once
// Opening the files and folders we keep (the data folder, the log, the database) when something
// may already lie at their names: nothing is followed through a link, nothing blocks on a FIFO,
// and only a regular file (a directory for folders) owned by this user is accepted. What is
// wrong is refused by its path ("/x/maravelkin.db is not a regular file") and left untouched;
// what is ours but too open is tightened to 0600 (folders 0700).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace mvk::core {

// Owns one descriptor; -1 when empty.
class OwnFd {
 public:
  OwnFd() = default;
  explicit OwnFd(int fd) : fd_(fd) {}
  OwnFd(OwnFd&& o) noexcept : fd_(o.release()) {}
  OwnFd& operator=(OwnFd&& o) noexcept;
  ~OwnFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A descriptor, or the refusal text naming the path.
struct OwnOpen {
  OwnFd fd;
  std::string refusal;  // empty when fd is set, or when the file is missing and may be made
};

// Opens (creating when `create`, mode 0600) the file `name` in the folder `dir_fd` (AT_FDCWD
// for a plain path) for appending. `shown` is the path named in a refusal. The descriptor
// blocks as usual once it is known to be a regular file.
OwnOpen open_own_file(int dir_fd, const std::string& name, const std::string& shown, bool create);

// Checks an existing file at `path` the same way without keeping it open (it is opened read-only
// and non-blocking); a missing file passes. The refusal text, or none.
std::optional<std::string> check_own_file(const std::filesystem::path& path);

// Creates the folder (0700) when missing, opens it without following a link and checks it is a
// directory owned by this user, tightened to 0700.
OwnOpen open_own_folder(const std::filesystem::path& path);

}  // namespace mvk::core
