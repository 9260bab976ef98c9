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
//   Truncated   the stream ended inside a line (the partial bytes are in `partial`);
//   TooLong     `limit` bytes without a newline and at least one more byte was there
//               (the stream's framing is lost: close the connection);
//   TimedOut    the deadline passed, or the socket's own read time-out fired. The bytes
//               of the line read so far stay in the reader, so the next call continues
//               the same line;
//   Io          any other read error (`io` holds it).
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

#include "p2p/net/net_error.h"
#include "types/bytes.h"

namespace quintaros::p2p::net {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct LineError {
  enum class Kind { Closed, Truncated, TooLong, TimedOut, Io };
  Kind kind;
  NetError io;          // Io and TimedOut: the failure as the system or the deadline gave it
  std::string partial;  // Truncated: the bytes of the unfinished line
  bool operator==(const LineError&) const = default;
};

class LineReader {
 public:
  static constexpr size_t kDefaultBuffer = 8192;

  // Reads from `fd` (a socket or any readable descriptor).
  explicit LineReader(int fd, size_t buffer_size = kDefaultBuffer);
  // Reads the bytes of `data` and then reports the end of the stream; for tests and fuzzing.
  // The bytes must outlive the reader.
  static LineReader from_memory(ByteSpan data);

  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  std::expected<std::string, LineError> read_line(size_t limit, Deadline deadline = std::nullopt);

  // Bytes received but not yet returned (the rest of the buffer and a kept partial line).
  size_t buffered() const { return (end_ - pos_) + line_.size(); }
  int fd() const { return fd_; }

 private:
  LineReader() = default;
  // Refills buf_; 0 bytes is the end of the stream.
  std::expected<size_t, LineError> fill(const Deadline& deadline);

  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  ByteSpan memory_;  // from_memory: the data not yet handed out
  bool memory_mode_ = false;
  std::string line_;        // the line being assembled across calls
};

}  // namespace quintaros::p2p::net
