/*
 * Assembles lines from blocks obtained by poll and read, or copied from memory. read_line drains
 * buf_ between pos_ and end_ into line_ and calls fill only when that range is empty, so fill may
 * overwrite the buffer from its start. line_ survives a failed fill, which lets the next call
 * resume the same line; a finished line, an overlong one and the end of the stream each empty it.
 */
#include "p2p/net/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quintaros::p2p::net {
namespace {

LineError timed_out(NetError e) { return {LineError::Kind::TimedOut, std::move(e), {}}; }

}  // namespace

// At least one byte, because a read into an empty buffer returns 0, which read_line takes for the
// end of the stream.
LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(std::max<size_t>(buffer_size, 1), '\0') {}

LineReader LineReader::from_memory(ByteSpan data) {
  LineReader r;
  r.buf_.assign(kDefaultBuffer, '\0');
  r.memory_ = data;
  r.memory_mode_ = true;
  return r;
}

std::expected<size_t, LineError> LineReader::fill(const Deadline& deadline) {
  pos_ = end_ = 0;
  if (memory_mode_) {
    size_t n = std::min(memory_.size(), buf_.size());
    std::memcpy(buf_.data(), memory_.data(), n);
    memory_ = memory_.subspan(n);
    end_ = n;
    return n;
  }
  for (;;) {
    if (deadline) {
      // Rounded up, so that the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A deadline already past still polls with 0 ms, so bytes that have arrived are read. The
      // remainder is computed anew on each pass, so interrupted waits do not extend it.
      long long ms = left.count() < 0 ? 0 : left.count();
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 0x7fffffff)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(LineError{LineError::Kind::Io, NetError::from_errno(errno), {}});
      if (n == 0) return std::unexpected(timed_out(NetError::timed_out("read timed out")));
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      NetError e = NetError::from_errno(errno);
      if (e.kind == NetError::Kind::TimedOut) return std::unexpected(timed_out(std::move(e)));
      return std::unexpected(LineError{LineError::Kind::Io, std::move(e), {}});
    }
    end_ = static_cast<size_t>(n);
    return end_;
  }
}

std::expected<std::string, LineError> LineReader::read_line(size_t limit, Deadline deadline) {
  for (;;) {
    if (pos_ < end_) {
      // Tested only when another byte is waiting: with limit 4, "abc\n" is returned, while "abcd"
      // fails once a fifth byte arrives.
      if (line_.size() >= limit) {
        // A byte beyond the limit that is not the end of an allowed line.
        line_.clear();
        return std::unexpected(LineError{LineError::Kind::TooLong, {}, {}});
      }
      size_t take = std::min(end_ - pos_, limit - line_.size());
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', take);
      if (nl != nullptr) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        line_.append(start, n);
        pos_ += n;
        std::string out = std::move(line_);
        // A moved-from string has unspecified contents, and the next line must start empty.
        line_.clear();
        return out;
      }
      line_.append(start, take);
      pos_ += take;
      continue;
    }
    auto got = fill(deadline);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      if (line_.empty()) return std::unexpected(LineError{LineError::Kind::Closed, {}, {}});
      std::string partial = std::move(line_);
      line_.clear();
      return std::unexpected(LineError{LineError::Kind::Truncated, {}, std::move(partial)});
    }
  }
}

}  // namespace quintaros::p2p::net
