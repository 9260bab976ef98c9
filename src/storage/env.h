// The file-system seam: every open, read, write, sync, rename, link, truncation and
// removal the store, the node and the wallet make goes through an `Env`, which each
// program's main builds and passes down; no library picks one for itself.
//
// `Env::posix()` is the real one (full synchronisation, F_FULLFSYNC where the system has
// it). Tests wrap it to fail the Nth operation or to record the order of writes, syncs
// and renames, which is what the durability rules are about.
//
// Thread rules: the posix Env is stateless and may be shared; a WritableFile belongs to
// one thread. Paths are used as given (no normalisation).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "types/bytes.h"

namespace quintaros::storage {

using std::filesystem::path;

template <class T>
using IoResult = std::expected<T, std::error_code>;

// What lies at a path. Missing is a value, not an error.
struct FileInfo {
  enum class Kind { Missing, Regular, Directory, Symlink, Other };
  Kind kind = Kind::Missing;
  uint64_t size = 0;  // regular files only

  bool exists() const { return kind != Kind::Missing; }
};

// A file open for writing. Writes are buffered; flush() hands them to the system,
// sync() flushes and then fully synchronises the file to stable storage. Dropping an
// open file flushes and closes it, ignoring errors: call close() to learn of them.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual IoResult<void> append(types::ByteSpan bytes) = 0;
  virtual IoResult<void> flush() = 0;
  virtual IoResult<void> sync() = 0;
  virtual IoResult<void> close() = 0;
};

// A file open for reading from its start. Dropping it closes it.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `out.size()` bytes into `out`, retried while interrupted; 0 at the end.
  virtual IoResult<size_t> read(std::span<uint8_t> out) = 0;
};

enum class OpenMode {
  Truncate,   // create or truncate; a link at the path is refused (O_NOFOLLOW)
  Append,     // the existing file, written at its end
  Exclusive,  // a new file only: O_CREAT | O_EXCL | O_NOFOLLOW
  ExclusivePrivate,  // the same with mode 0600, for files only their owner may read
  // Truncate for a file holding secrets: mode 0600 whatever the umask, and every append
  // written straight from the caller's buffer, so no copy is left in a buffer to wipe.
  TruncatePrivate,
  // Exclusive for a file holding secrets: mode 0600 whatever the umask, and written
  // straight from the caller's buffer, as TruncatePrivate.
  ExclusiveSecret,
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide real file system.
  static Env& posix();

  // Follows links when `follow` is true; a dangling link reads as Missing then.
  virtual IoResult<FileInfo> stat(const path& p, bool follow) = 0;
  // The whole file (links followed).
  virtual IoResult<types::Bytes> read_file(const path& p) = 0;
  // The file (links followed) for reading piece by piece into the caller's buffers, so a
  // large file is never held whole and a secret lands only where the caller wipes it.
  // Never waits for a writer, should a pipe lie at the path.
  virtual IoResult<std::unique_ptr<ReadableFile>> open_readable(const path& p) = 0;
  // At most `length` bytes from `offset` (links followed); fewer only at the file's end.
  virtual IoResult<types::Bytes> read_at(const path& p, uint64_t offset, uint64_t length) = 0;
  virtual IoResult<void> create_directories(const path& p) = 0;
  // Sets the permission bits of what lies at `p` (links followed) exactly.
  virtual IoResult<void> set_mode(const path& p, uint32_t mode) = 0;
  // New files get mode 0644 before the umask (0600 for the private modes).
  virtual IoResult<std::unique_ptr<WritableFile>> open_writable(const path& p, OpenMode mode) = 0;
  virtual IoResult<void> rename(const path& from, const path& to) = 0;
  // A hard link: fails with EEXIST when `to` exists, so a file put in place this way
  // never replaces another.
  virtual IoResult<void> link(const path& from, const path& to) = 0;
  // Missing counts as removed.
  virtual IoResult<void> remove(const path& p) = 0;
  // Cuts the file to `size` bytes and fully synchronises it.
  virtual IoResult<void> truncate_and_sync(const path& p, uint64_t size) = 0;
  // Full synchronisation of a directory, so that renames and creations in it survive.
  virtual IoResult<void> sync_dir(const path& dir) = 0;
};

// An Env that passes every call to another; subclasses replace the calls they test.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() { return target_; }

  IoResult<FileInfo> stat(const path& p, bool follow) override { return target_.stat(p, follow); }
  IoResult<types::Bytes> read_file(const path& p) override { return target_.read_file(p); }
  IoResult<std::unique_ptr<ReadableFile>> open_readable(const path& p) override { return target_.open_readable(p); }
  IoResult<types::Bytes> read_at(const path& p, uint64_t offset, uint64_t length) override {
    return target_.read_at(p, offset, length);
  }
  IoResult<void> create_directories(const path& p) override { return target_.create_directories(p); }
  IoResult<void> set_mode(const path& p, uint32_t mode) override { return target_.set_mode(p, mode); }
  IoResult<std::unique_ptr<WritableFile>> open_writable(const path& p, OpenMode mode) override {
    return target_.open_writable(p, mode);
  }
  IoResult<void> rename(const path& from, const path& to) override { return target_.rename(from, to); }
  IoResult<void> link(const path& from, const path& to) override { return target_.link(from, to); }
  IoResult<void> remove(const path& p) override { return target_.remove(p); }
  IoResult<void> truncate_and_sync(const path& p, uint64_t size) override {
    return target_.truncate_and_sync(p, size);
  }
  IoResult<void> sync_dir(const path& dir) override { return target_.sync_dir(dir); }

 private:
  Env& target_;
};

}  // namespace quintaros::storage
