// Reading one RPC request frame: the bytes up to and including a newline, at most
// 4,194,304 of them, from a connection's 8192-byte read buffer (bytes after the newline
// stay there and begin the next request).
//
// Time: the first byte of a request must come within the idle time-out; from the first
// byte, the newline within the frame time-out. Both are measured on the clock seam's
// monotonic instant; the waits are poll calls on the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "types/clock.h"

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
  FrameReader(int fd, const types::Clock& clock, std::chrono::milliseconds idle, std::chrono::milliseconds frame,
              size_t max_bytes = kMaxRequestBytes);

  // The next frame with its newline.
  std::expected<std::string, FrameError> read_frame();

 private:
  // Waits at most `timeout` and reads into the buffer: >0 bytes, 0 end, -1 timed out.
  std::expected<long, FrameError> fill(std::chrono::milliseconds timeout);

  int fd_;
  const types::Clock& clock_;
  std::chrono::milliseconds idle_;
  std::chrono::milliseconds frame_;
  size_t max_bytes_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Lossy UTF-8: each invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Whether a connection's first line starts like an HTTP request line ("POST /", "GET
// http://...", "OPTIONS *", "CONNECT host:port"): a web page reaching the loopback port.
bool looks_like_http_request(std::string_view line);

}  // namespace quintaros::node::rpc
