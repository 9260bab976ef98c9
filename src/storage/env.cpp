/*
 * Implements Env on POSIX calls, turning errno into std::error_code results. Reads by path,
 * truncation and directory synchronisation open and close a descriptor within one call, while
 * open_writable and open_readable hand theirs to a file object that owns it and closes it.
 * Appended bytes collect in a buffer, unless the file was opened for secrets, and are forced to
 * stable storage only by sync(). The helpers at the top retry interrupted reads and
 * synchronisations, so those calls do not report EINTR.
 */
#include "storage/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace quintaros::storage {

namespace {

// Reads errno at the moment of the call, so it must run before any cleanup such as close(), which
// may overwrite the value.
std::unexpected<std::error_code> last_error() { return std::unexpected(std::error_code(errno, std::system_category())); }

// Full synchronisation of an open descriptor, retried while interrupted.
std::error_code full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    // On macOS fsync only reaches the drive's cache.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#else
    if (::fsync(fd) == 0) return {};
#endif
    if (errno != EINTR) return {errno, std::system_category()};
  }
}

IoResult<void> close_fd(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

// One read (at `offset` when given), retried when a signal interrupts it.
IoResult<size_t> read_some(int fd, uint8_t* out, size_t length, std::optional<uint64_t> offset) {
  for (;;) {
    // pread leaves the descriptor's own position alone, so reads at an offset do not disturb a
    // sequential read of the same descriptor.
    const ssize_t n = offset ? ::pread(fd, out, length, static_cast<off_t>(*offset)) : ::read(fd, out, length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// Owns fd_. Buffered bytes go out in append order: when the next append would not fit, or on
// flush(), sync(), close() or destruction.
class PosixWritableFile final : public WritableFile {
 public:
  // `direct`: nothing is buffered, so secrets are never copied.
  PosixWritableFile(int fd, bool direct) : fd_(fd), direct_(direct) {
    if (!direct_) buf_.reserve(kCapacity);
  }
  ~PosixWritableFile() override {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
  }

  IoResult<void> append(types::ByteSpan bytes) override {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (direct_) return write_fd(bytes);
    // With 65,000 bytes held, appending 1,000 would make 66,000, over the 65,536 limit, so the
    // held bytes go out first and the 1,000 are then buffered. The buffer therefore never outgrows
    // its reservation.
    if (buf_.size() + bytes.size() > kCapacity) {
      if (auto r = flush(); !r) return r;
      // A piece that would fill the buffer by itself skips the copy. It may be written directly
      // only because the flush above has already put the earlier bytes in the file.
      if (bytes.size() >= kCapacity) return write_fd(bytes);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }

  IoResult<void> flush() override {
    if (buf_.empty()) return {};
    auto r = write_fd(buf_);
    // Emptied even when the write failed: part of the data may already be in the file, and a
    // second flush, from close() or the destructor, would write that part again. The error is
    // therefore reported once, and the caller must act on it then.
    buf_.clear();
    return r;
  }

  IoResult<void> sync() override {
    if (auto r = flush(); !r) return r;
    if (auto ec = full_sync(fd_)) return std::unexpected(ec);
    return {};
  }

  IoResult<void> close() override {
    if (fd_ < 0) return {};
    auto flushed = flush();
    const int fd = fd_;
    // Cleared before closing, so neither a second close() nor the destructor touches a descriptor
    // number the system may have given to another file.
    fd_ = -1;
    auto closed = close_fd(fd);
    // The descriptor is closed even if the flush failed; the flush error came first and is the one
    // returned.
    return flushed ? closed : flushed;
  }

 private:
  static constexpr size_t kCapacity = 1 << 16;

  IoResult<void> write_fd(types::ByteSpan bytes) {
    // write may accept only part of the data: if it takes 40,000 of 65,536 bytes, the next round
    // starts at byte 40,000 with 25,536 left.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  // -1 once close() has run; append() then fails with bad_file_descriptor.
  int fd_;
  bool direct_;
  types::Bytes buf_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  PosixReadableFile(const PosixReadableFile&) = delete;
  PosixReadableFile& operator=(const PosixReadableFile&) = delete;
  ~PosixReadableFile() override { ::close(fd_); }

  IoResult<size_t> read(std::span<uint8_t> out) override { return read_some(fd_, out.data(), out.size(), std::nullopt); }

  // At most `length` bytes from `offset`; fewer only at the file's end.
  IoResult<types::Bytes> read_at(uint64_t offset, uint64_t length) {
    // Sized to the full request first, then cut to what arrived: asking for 100 bytes at offset
    // 950 of a 1,000-byte file reads 50, then 0, and returns 50.
    types::Bytes out(static_cast<size_t>(length));
    uint64_t got = 0;
    while (got < length) {
      auto n = read_some(fd_, out.data() + got, static_cast<size_t>(length - got), offset + got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got += *n;
    }
    out.resize(static_cast<size_t>(got));
    return out;
  }

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  IoResult<FileInfo> stat(const path& p, bool follow) override {
    struct ::stat st {};
    const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) {
      // ENOTDIR arises when a parent in the path is not a directory, so nothing can lie at the
      // path and it counts as Missing. Other failures, such as a denied search permission, stay
      // errors because something may be there.
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return last_error();
    }
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
      info.kind = FileInfo::Kind::Regular;
      info.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      info.kind = FileInfo::Kind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
      info.kind = FileInfo::Kind::Symlink;
    } else {
      info.kind = FileInfo::Kind::Other;
    }
    return info;
  }

  IoResult<types::Bytes> read_file(const path& p) override {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    // Takes over the descriptor, so each return below closes it.
    PosixReadableFile file(fd);
    types::Bytes out;
    struct ::stat st {};
    // The size is only a hint to avoid regrowing the vector. The loop reads until 0 bytes come
    // back, so a file that grows meanwhile, or reports size 0 yet has content, is still read to
    // its end.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
      auto n = file.read(chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      out.insert(out.end(), chunk, chunk + *n);
    }
    return out;
  }

  IoResult<std::unique_ptr<ReadableFile>> open_readable(const path& p) override {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return last_error();
    return std::make_unique<PosixReadableFile>(fd);
  }

  IoResult<types::Bytes> read_at(const path& p, uint64_t offset, uint64_t length) override {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return PosixReadableFile(fd).read_at(offset, length);
  }

  IoResult<void> create_directories(const path& p) override {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }

  IoResult<void> set_mode(const path& p, uint32_t mode) override {
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
  }

  IoResult<std::unique_ptr<WritableFile>> open_writable(const path& p, OpenMode mode) override {
    int flags = O_WRONLY | O_CLOEXEC;
    switch (mode) {
      case OpenMode::Truncate:
      case OpenMode::TruncatePrivate: flags |= O_CREAT | O_TRUNC | O_NOFOLLOW; break;
      // Without O_CREAT a missing file is an error here rather than a new empty file.
      case OpenMode::Append: flags |= O_APPEND; break;
      case OpenMode::Exclusive:
      case OpenMode::ExclusivePrivate:
      case OpenMode::ExclusiveSecret: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
    }
    // Selects both the exact 0600 mode and unbuffered writing. ExclusivePrivate gets neither: it
    // is created with 0600, from which the umask may still take bits, and its appends are
    // buffered.
    const bool secret = mode == OpenMode::TruncatePrivate || mode == OpenMode::ExclusiveSecret;
    const int fd = ::open(p.c_str(), flags, secret || mode == OpenMode::ExclusivePrivate ? 0600 : 0644);
    if (fd < 0) return last_error();
    // A truncated file keeps its old mode and a new one lost bits to the umask: set it exactly.
    while (secret && ::fchmod(fd, 0600) != 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may change errno.
      auto err = last_error();
      ::close(fd);
      return err;
    }
    return std::make_unique<PosixWritableFile>(fd, secret);
  }

  IoResult<void> rename(const path& from, const path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  IoResult<void> link(const path& from, const path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  IoResult<void> remove(const path& p) override {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
  }

  IoResult<void> truncate_and_sync(const path& p, uint64_t size) override {
    // The path must name an existing file, since there is no O_CREAT, and a symbolic link as its
    // last component is refused. A size beyond the current end extends the file with zeros.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return last_error();
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      auto err = last_error();
      ::close(fd);
      return err;
    }
    if (auto ec = full_sync(fd)) {
      ::close(fd);
      return std::unexpected(ec);
    }
    return close_fd(fd);
  }

  IoResult<void> sync_dir(const path& dir) override {
    // The parent_path() of a bare file name is empty, which here means the current directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    if (auto ec = full_sync(fd)) {
      ::close(fd);
      return std::unexpected(ec);
    }
    return close_fd(fd);
  }
};

}  // namespace

Env& Env::posix() {
  // Built on first use, which the language makes thread-safe, and then shared by every caller.
  static PosixEnv env;
  return env;
}

}  // namespace quintaros::storage
