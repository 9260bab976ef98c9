#include "storage/dirlock.h"

#include "storage/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quintaros::storage::dirlock {

DirLock::DirLock(DirLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

LockError LockError::refused(const std::filesystem::path& lock_path) {
  return {Kind::Io, {}, {},
          fmt::format("{} is a symlink, hard link or non-regular lock; refusing to write it", display_path(lock_path))};
}

LockError LockError::cannot_create(const std::filesystem::path& data_dir, std::error_code ec) {
  // For a dangling link the system's own text ("File exists") names neither the path
  // nor the link.
  struct stat st {};
  std::error_code link_ec;
  if (::lstat(data_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    const auto target = std::filesystem::read_symlink(data_dir, link_ec);
    return {Kind::Io, {}, ec,
            fmt::format("{} is a symbolic link to {}, which does not exist; remove the link or create its target",
                        display_path(data_dir), display_path(target))};
  }
  // The system's text alone ("No such file or directory") names neither the directory
  // nor what to do.
  return {Kind::Io, {}, ec,
          fmt::format("{} cannot be created: {}; choose another --datadir, or create the directory first",
                      display_path(data_dir), ec.message())};
}

std::string LockError::to_string() const {
  switch (kind) {
    case Kind::Busy:
      return fmt::format(
          "another QUINTAROSCOIN process is already using {}.\n"
          "Two of them writing the same chain file will corrupt it.\n"
          "Quit the running one first \u2014 on Windows it may still be in the system tray, "
          "so use Quit there rather than the window's X.",
          display_path(path));
    case Kind::Io:
      return "could not open the data directory lock: " + detail;
  }
  return "could not open the data directory lock: " + detail;
}

std::string LockError::debug_string() const {
  if (kind == Kind::Busy) return fmt::format("Busy {{ path: \"{}\" }}", path.string());
  if (code) return fmt::format("Io(Os {{ code: {}, message: \"{}\" }})", code.value(), detail);
  return fmt::format("Io(InvalidInput, \"{}\")", detail);
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<DirLock, LockError> acquire(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(LockError::cannot_create(data_dir, ec));

  const std::filesystem::path lock_path = data_dir / kLockFileName;

  // The early check gives the clear refusal for a planted link; O_NOFOLLOW below
  // closes the window between this check and the open.
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(LockError::refused(lock_path));
  }

  // O_NONBLOCK: a named pipe planted at the path must not make the open wait.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(LockError::refused(lock_path));
    return std::unexpected(LockError::io(last_error()));
  }

  if (::fstat(fd, &st) != 0) {
    auto err = last_error();
    ::close(fd);
    return std::unexpected(LockError::io(err));
  }
  // A hard link would let us truncate some other file; a device or pipe is no lock.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(LockError::refused(lock_path));
  }

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(LockError::busy(data_dir));
  }

  // The pid line is advice for humans and the doctor; failing to write it does not
  // weaken the lock, so errors here are ignored.
  [[maybe_unused]] int truncated = ::ftruncate(fd, 0);
  const std::string line = fmt::format("pid {}\n", ::getpid());
  [[maybe_unused]] ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
  return DirLock(lock_path, fd);
}

}  // namespace quintaros::storage::dirlock
