#include "storage/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quintaros::storage {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes on every way out of the writer.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  std::error_code close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  Fd guard(fd);
  if (auto ec = full_sync(fd)) return ec;
  return guard.close();
}

}  // namespace

std::error_code full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    // On macOS fsync only reaches the drive's cache.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#else
    if (::fsync(fd) == 0) return {};
#endif
    if (errno != EINTR) return last_error();
  }
}

std::expected<void, std::error_code> write_secret_file(const std::filesystem::path& path,
                                                       std::span<const uint8_t> bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(parent, ec);
    if (ec) return std::unexpected(ec);
    if (!exists) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(ec);
      if (::chmod(parent.c_str(), 0700) != 0) return std::unexpected(last_error());
    }
  }

  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(last_error());
  Fd fd(raw);

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    // The file is ours (created exclusively above) and incomplete or unsynced: a
    // partial seed must not be picked up as the real one later.
    fd.close();
    ::unlink(path.c_str());
    return std::unexpected(ec);
  };

  // The umask may have cleared bits of 0600, never added any; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_error());
  if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
  if (auto ec = full_sync(fd.get())) return fail(ec);
  if (auto ec = fd.close()) return fail(ec);
  if (auto ec = sync_directory(parent)) return std::unexpected(ec);
  return {};
}

}  // namespace quintaros::storage
