#include "storage/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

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
  // Fail early, before any temporary, when the name is taken (a dangling link too).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(std::make_error_code(std::errc::file_exists));

  // The seed is written whole to a temporary of its own and only then linked into place:
  // a process killed on the way leaves the path empty, never holding a partial seed.
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    tmp = path;
    tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A leftover of a killed process of the same id: take the next name.
    if (raw < 0 && (errno != EEXIST || attempt >= 64)) return std::unexpected(last_error());
  }
  Fd fd(raw);
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    fd.close();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };

  // The umask may have cleared bits of 0600, never added any; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_error());
  if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
  if (auto ec = full_sync(fd.get())) return fail(ec);
  if (auto ec = fd.close()) return fail(ec);
  // link never replaces: whatever appeared at the path meanwhile is kept (EEXIST).
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  ::unlink(tmp.c_str());
  if (auto ec = sync_directory(parent)) return std::unexpected(ec);
  return {};
}

}  // namespace quintaros::storage
