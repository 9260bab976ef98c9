// Opening the till's private files (the view key, the invoices): a regular file that
// only its owner can read, with one link, opened so that nothing can be swapped in
// between the check and the open.
//
// Every test looks at the path itself (no link followed); the open refuses a link in the
// last component and the open file must be the one that was checked (same device and
// inode). One thread; an OpenFile owns its descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "types/error.h"

namespace quintaros::till_app {

inline constexpr uint64_t kViewKeyFileLimit = 1024;
inline constexpr uint64_t kInvoiceFileLimit = 8192;

namespace msg {
inline constexpr std::string_view kNotBoundedRegular = "Expected a bounded regular file";
inline constexpr std::string_view kNotOwnerOnly = "Use an owner-only file with one link";
inline constexpr std::string_view kChangedDuringOpen = "File changed during open";
}  // namespace msg

// "<system description> (os error N)", the form every system failure is shown in.
std::string system_text(int err);
std::string system_text(const std::error_code& ec);
types::Error system_error(int err);

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

  // The rest of the file as UTF-8 text; "stream did not contain valid UTF-8" otherwise.
  // The caller wipes the text when it is secret; a failed read wipes what it had read.
  std::expected<std::string, types::Error> read_text();

 private:
  int fd_;
};

// Errors: the system's (from lstat, open, fstat) as system_text; kNotBoundedRegular for
// anything but a regular file of at most `limit` bytes; kNotOwnerOnly for group or other
// permission bits, more than one link or another owner than the effective user;
// kChangedDuringOpen when the open file is not the one checked.
std::expected<OpenFile, types::Error> regular_private(const std::filesystem::path& path, uint64_t limit);

}  // namespace quintaros::till_app
