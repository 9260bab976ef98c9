/*
 * Opens a file after checking its type, size, mode, links and owner, and reads it into a UTF-8
 * string. regular_private returns an OpenFile that owns the descriptor, and read_text drains it
 * from there. System failures go through system_text, so they share one wording.
 */
#include "quintaros-till/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "types/utf8.h"
#include "wallet/text.h"

namespace quintaros::till_app {

std::string system_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string system_text(const std::error_code& ec) {
  // In these two categories the value is an errno number, which strerror can describe; other
  // categories must supply their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return system_text(ec.value());
  return ec.message();
}

types::Error system_error(int err) { return types::Error(system_text(err)); }

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, types::Error> OpenFile::read_text() {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the calls that wipe the buffers may change errno.
      const int err = errno;
      wallet::wipe_string(text);
      std::memset(chunk, 0, sizeof chunk);
      return std::unexpected(system_error(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  // The chunk may have held secret bytes.
  std::memset(chunk, 0, sizeof chunk);
  if (!types::is_valid_utf8(text)) {
    wallet::wipe_string(text);
    return std::unexpected(types::Error("stream did not contain valid UTF-8"));
  }
  return text;
}

std::expected<OpenFile, types::Error> regular_private(const std::filesystem::path& path, uint64_t limit) {
  struct ::stat before {};
  // lstat comes before open so that a FIFO, whose open could block, is refused unopened.
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(before.st_mode) || static_cast<uint64_t>(before.st_size) > limit)
    return std::unexpected(types::Error(std::string(msg::kNotBoundedRegular)));
  // 0077 selects the group and other bits: 0600 passes, while 0640 leaves 0040 and is refused.
  if ((before.st_mode & 0077) != 0 || before.st_nlink != 1 || before.st_uid != ::geteuid())
    return std::unexpected(types::Error(std::string(msg::kNotOwnerOnly)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  // Takes ownership before fstat, so the error returns below close the descriptor.
  OpenFile file(fd);
  struct ::stat after {};
  if (::fstat(fd, &after) != 0) return std::unexpected(system_error(errno));
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return std::unexpected(types::Error(std::string(msg::kChangedDuringOpen)));
  return file;
}

}  // namespace quintaros::till_app
