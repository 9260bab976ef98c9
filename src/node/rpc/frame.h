// Reading one RPC request frame: the bytes up to and including a newline, at most
// 4,194,304 of them, through the connection's bounded line reader (bytes after the
// newline stay in its 8192-byte buffer and begin the next request).
//
// Time: the first byte of a request must come within the idle time-out (a poll on the
// socket); from the first byte, the newline within the frame time-out (the line
// reader's deadline).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "net/line_reader.h"

namespace quintaros::node::rpc {

inline constexpr size_t kMaxRequestBytes = 4'194'304;
inline constexpr size_t kReadBufferBytes = 8'192;

struct FrameError {
  enum class Kind {
    End,            // clean end of stream before any byte of a request
    TooLarge,       // "request too large": answered, then the connection closes
    IdleTimeout,    // "RPC idle timeout"
    FrameDeadline,  // "RPC frame deadline"
    Truncated,      // "truncated RPC frame"
    Io,             // the system's error
  };
  Kind kind = Kind::Io;
  std::string message;
  bool operator==(const FrameError&) const = default;
};

class FrameReader {
 public:
  FrameReader(int fd, std::chrono::milliseconds idle, std::chrono::milliseconds frame,
              size_t max_bytes = kMaxRequestBytes);

  // The next frame with its newline.
  std::expected<std::string, FrameError> read_frame();

 private:
  int fd_;
  std::chrono::milliseconds idle_;
  std::chrono::milliseconds frame_;
  size_t max_bytes_;
  net::LineReader reader_;
};

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Whether a connection's first line starts like an HTTP request line ("POST /", "GET
// http://...", "OPTIONS *", "CONNECT host:port"): a web page reaching the loopback port.
bool looks_like_http_request(std::string_view line);

}  // namespace quintaros::node::rpc
