// A buffered reader of newline-terminated lines with a byte limit and an optional
// deadline: the framing of the peer protocol, the RPC server and the RPC clients.
//
//   net::LineReader reader(conn.get());           // one per connection, for its whole life
//   for (;;) {
//     auto line = reader.read_line(4 * 1024 * 1024, net::deadline_in(std::chrono::seconds(10)));
//     if (!line) { ... line.error().kind ... }
//     handle(*line);                                 // ends with '\n'
//   }
//
// Why one per connection: the reader fetches in blocks, so bytes behind the current line
// (a second message in the same segment) wait in its buffer for the next call. A reader
// dropped early loses them; keep it beside the socket and hand it to every reader of
// that connection.
//
// Outcomes of read_line(limit, deadline):
//   the line, newline included, when a newline came within `limit` bytes;
//   Closed      the stream ended before any byte of the line;
//   Truncated   the stream ended inside a line (its first bytes, at most 64 KiB, are
//               in `partial`);
//   TooLong     `limit` bytes without a newline and at least one more byte was there
//               (the stream's framing is lost: close the connection);
//   TimedOut    the deadline passed, or the socket's own read time-out fired. The bytes
//               of the line read so far stay in the reader, so the next call continues
//               the same line;
//   TooSlow     a line time limit is set (set_line_time_limit) and the line has not
//               ended within it of its first byte (the bytes are dropped: close the
//               connection, a peer trickling a line must not keep its session);
//   Io          any other read error (`io` holds it).
//
// Memory: the unfinished line is kept in pages of its own, never more than `limit`
// rounded up to a page (less than one read more), and a line buffer grown past
// kKeepBytes is handed back to the system when its line ends, fails or the reader is
// destroyed. So sessions that send long unfinished lines cost nothing once they end.
// Interrupted reads are retried. Without a deadline a call blocks as long as the socket
// does (its SO_RCVTIMEO, if any).
//
// Thread rules: a reader belongs to one thread at a time. It does not own the descriptor;
// the descriptor must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/net_error.h"
#include "types/bytes.h"

namespace quintaros::net {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct LineError {
  enum class Kind { Closed, Truncated, TooLong, TimedOut, TooSlow, Io };
  Kind kind;
  NetError io;          // Io and TimedOut: the failure as the system or the deadline gave it
  std::string partial;  // Truncated: the unfinished line's first bytes (LineBuffer::kKeepBytes at most)
  bool operator==(const LineError&) const = default;
};

namespace detail {
// The bytes of one unfinished line, in an anonymous mapping of their own: growth never
// reserves past the bound it is given, and clear() unmaps a buffer past kKeepBytes, so
// the memory goes back to the system at once (a heap keeps freed blocks of this size
// for its own reuse).
class LineBuffer {
 public:
  static constexpr size_t kKeepBytes = 65'536;

  LineBuffer() = default;
  ~LineBuffer() { unmap(); }
  LineBuffer(LineBuffer&& o) noexcept;
  LineBuffer& operator=(LineBuffer&& o) noexcept;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Appends `n` bytes; the buffer never reserves more than `bound` rounded up to a page
  // (size() + n must be at most `bound`).
  void append(const char* bytes, size_t n, size_t bound);
  // Empties it, unmapping a buffer larger than kKeepBytes.
  void clear();
  // The bytes (at most the first `most`) as a string, then clear().
  std::string take(size_t most = SIZE_MAX);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

 private:
  void unmap();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
}  // namespace detail

class LineReader {
 public:
  static constexpr size_t kDefaultBuffer = 8192;

  // Reads from `fd` (a socket or any readable descriptor).
  explicit LineReader(int fd, size_t buffer_size = kDefaultBuffer);
  // Reads the bytes of `data` and then reports the end of the stream; for tests and fuzzing.
  // The bytes must outlive the reader.
  static LineReader from_memory(types::ByteSpan data);

  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  std::expected<std::string, LineError> read_line(size_t limit, Deadline deadline = std::nullopt);
  // The same into `line` (cleared first, its capacity kept), for a caller that reads many
  // long lines: one buffer serves them all, with no page mapping per line. Truncated
  // leaves the whole unfinished line in `line` (and `partial` empty), TooLong its first
  // `limit` bytes; on any other failure `line` is empty.
  std::expected<void, LineError> read_line_into(std::string& line, size_t limit, Deadline deadline = std::nullopt);

  // Every line from now on must end within `limit` of its first byte (TooSlow).
  void set_line_time_limit(std::chrono::milliseconds limit) { line_time_limit_ = limit; }

  // Bytes received but not yet returned (the rest of the buffer and a kept partial line).
  size_t buffered() const { return (end_ - pos_) + line_.size(); }
  // Bytes this reader holds reserved: its read buffer and the unfinished line's pages.
  size_t reserved() const { return buf_.size() + line_.capacity(); }
  int fd() const { return fd_; }

 private:
  LineReader() = default;
  // Refills buf_; 0 bytes is the end of the stream.
  std::expected<size_t, LineError> fill(const Deadline& deadline);
  // The next line into `line` (a LineBuffer or the caller's string); a line that came
  // whole in one read, while `line` was empty, is returned as a view of the read buffer
  // instead (valid until the next call), else the view is empty.
  template <class Line>
  std::expected<std::string_view, LineError> read_line_in(Line& line, size_t limit, const Deadline& deadline);

  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  types::ByteSpan memory_;  // from_memory: the data not yet handed out
  bool memory_mode_ = false;
  detail::LineBuffer line_;  // the line being assembled across calls
  std::optional<std::chrono::milliseconds> line_time_limit_;
  std::chrono::steady_clock::time_point line_started_{};  // first byte of line_
};

}  // namespace quintaros::net
