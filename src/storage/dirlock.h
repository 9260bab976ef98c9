// The data-directory lock: at most one process writes a data directory at a time.
//
// Two writers of one chain file corrupt it, so the daemon and the maintenance tool take
// this lock before they touch a data directory and keep it until they are done. The lock
// is an advisory whole-file lock (flock) on ".quintaros-lock" inside the directory; it
// belongs to the open descriptor, so it excludes other processes and a second
// acquisition in the same process alike, and the kernel drops it when the holder dies.
//
// The lock file is never deleted: after a holder ends it keeps that holder's "pid N"
// line, and the next acquisition truncates and rewrites it.
//
// Thread rules: a DirLock is owned by one thread (the program's main thread); it is
// movable, not copyable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace quintaros::storage::dirlock {

inline constexpr std::string_view kLockFileName = ".quintaros-lock";

// A held lock. It lasts exactly as long as the value: destruction closes the
// descriptor, which releases the lock.
class DirLock {
 public:
  DirLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  // The lock file: the data directory joined with ".quintaros-lock".
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Why taking the lock failed.
struct LockError {
  enum class Kind {
    Busy,  // another open descriptor holds the lock
    Io,    // an operating-system error, or a refused lock file
  };
  Kind kind;
  // Busy: the data directory exactly as the caller gave it.
  std::filesystem::path path;
  // Io: the system error; code() is empty when the lock file itself was refused and
  // `detail` holds the refusal text.
  std::error_code code;
  std::string detail;

  static LockError busy(std::filesystem::path data_dir) { return {Kind::Busy, std::move(data_dir), {}, {}}; }
  static LockError io(std::error_code ec) { return {Kind::Io, {}, ec, ec.message()}; }
  // The data directory cannot be created: "{dir} is a symbolic link to {target}, which
  // does not exist; ..." for a dangling link, else "{dir} cannot be created: {error};
  // choose another --datadir, or create the directory first".
  static LockError cannot_create(const std::filesystem::path& data_dir, std::error_code ec);
  // The lock path is a link, a hard-linked file, a pipe or anything but one regular file.
  static LockError refused(const std::filesystem::path& lock_path);

  // Busy: the three-line warning naming the directory. Io: "could not open the data
  // directory lock: <error>".
  std::string to_string() const;
  // "Busy { path: ... }" or "Io(...)".
  std::string debug_string() const;
  bool operator==(const LockError&) const = default;
};

// Creates `data_dir` with all missing parents (0777 before the umask), then opens or
// creates its lock file without following links and without blocking on a pipe, checks
// that it is one regular file with one link, takes the lock without waiting, and
// rewrites the file as "pid <this process>\n" (write errors there are ignored: the lock
// itself is what matters). Nothing is synced. No failure leaves a lock held.
std::expected<DirLock, LockError> acquire(const std::filesystem::path& data_dir);

}  // namespace quintaros::storage::dirlock

template <>
struct fmt::formatter<quintaros::storage::dirlock::LockError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::storage::dirlock::LockError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
