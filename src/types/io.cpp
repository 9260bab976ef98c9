/*
 * Moves bytes between memory and POSIX descriptors and returns failures as IoError values.
 * BufferedFile collects small writes and passes them on through write_fd, while the streams hand
 * out chunks until a read of 0 marks the end.
 */
#include "types/io.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quintaros::types {

IoError IoError::from_errno(int err) {
  Kind kind = err == EINTR ? Kind::Interrupted : Kind::Other;
  return {kind, fmt::format("{} (os error {})", std::strerror(err), err)};
}

IoResult BoundedBuffer::write(ByteSpan b) {
  // The subtraction cannot wrap because the content stays within limit_, whereas adding the two
  // sizes could overflow. With limit 10 and 8 bytes held, 2 more fit and 3 are refused.
  if (b.size() > limit_ - bytes_.size()) {
    overflowed_ = true;
    return std::unexpected(IoError::invalid_data(fmt::format("peer message exceeds {} bytes", limit_)));
  }
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  return {};
}

BufferedFile::BufferedFile(int fd, size_t capacity) : fd_(fd), capacity_(std::max<size_t>(capacity, 1)) {
  buf_.reserve(capacity_);
}

BufferedFile::~BufferedFile() { (void)flush(); }

IoResult BufferedFile::write_fd(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (w == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
    // The kernel may take fewer bytes than asked, so the loop goes on with the rest.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

IoResult BufferedFile::write(ByteSpan b) {
  // Older buffered bytes go out first, so the descriptor receives data in call order.
  if (buf_.size() + b.size() > capacity_) {
    if (auto r = flush(); !r) return r;
  }
  // Large writes bypass the buffer instead of copying through it.
  if (b.size() >= capacity_) return write_fd(b.data(), b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
  return {};
}

IoResult BufferedFile::flush() {
  if (buf_.empty()) return {};
  auto r = write_fd(buf_.data(), buf_.size());
  // Cleared on failure too: part of the data may already be written, and a second flush would
  // repeat it.
  buf_.clear();
  return r;
}

std::expected<size_t, IoError> MemoryStream::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size());
  if (n > 0) std::memcpy(out.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

std::expected<size_t, IoError> FdStream::read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t r = ::read(fd_, out.data(), out.size());
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace quintaros::types
