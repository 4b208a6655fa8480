#include "core/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mvk::core {

OwnFd& OwnFd::operator=(OwnFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnFd::~OwnFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Checks what `fd` (just opened at `shown`) is; tightens its mode to `mode` when looser.
std::string check_opened(int fd, const std::string& shown, bool folder, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return shown + " cannot be examined";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return shown + (folder ? " is not a directory" : " is not a regular file");
  if (st.st_uid != ::geteuid()) return shown + " is not owned by this user";
  if ((st.st_mode & 07777) != mode && (st.st_mode & 077) != 0) ::fchmod(fd, mode);
  return {};
}

}  // namespace

OwnOpen open_own_file(int dir_fd, const std::string& name, const std::string& shown, bool create) {
  OwnOpen r;
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of blocking the open.
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  OwnFd fd(::openat(dir_fd, name.c_str(), flags, 0600));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT && !create) return r;
    if (e == ELOOP || e == ENXIO || e == EISDIR || e == ENODEV || e == EOPNOTSUPP) r.refusal = shown + " is not a regular file";
    else r.refusal = shown + " cannot be opened";
    return r;
  }
  r.refusal = check_opened(fd.get(), shown, false, 0600);
  if (!r.refusal.empty()) return r;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  r.fd = std::move(fd);
  return r;
}

std::optional<std::string> check_own_file(const std::filesystem::path& path) {
  OwnFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return path.string() + " is not a regular file";
    return path.string() + " cannot be opened";
  }
  auto refusal = check_opened(fd.get(), path.string(), false, 0600);
  if (refusal.empty()) return std::nullopt;
  return refusal;
}

OwnOpen open_own_folder(const std::filesystem::path& path) {
  OwnOpen r;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    r.refusal = path.string() + " cannot be created";
    return r;
  }
  OwnFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    r.refusal = path.string() + (errno == ELOOP || errno == ENOTDIR ? " is not a directory" : " cannot be opened");
    return r;
  }
  r.refusal = check_opened(fd.get(), path.string(), true, 0700);
  if (r.refusal.empty()) r.fd = std::move(fd);
  return r;
}

}  // namespace mvk::core
