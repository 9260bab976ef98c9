/*
 * Reads newline-ended requests from a socket and offers text checks for what was read. read_frame
 * first waits for data when its buffer is empty, then lets the line reader collect the line under
 * a separate deadline and translates that reader's errors into frame errors. The trimming and HTTP
 * checks work on views and keep no state.
 */
#include "node/rpc/frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quintaros::node::rpc {

namespace {

using std::chrono::milliseconds;

FrameError fault(FrameError::Kind kind) {
  switch (kind) {
    case FrameError::Kind::TooLarge: return {kind, "request too large"};
    case FrameError::Kind::IdleTimeout: return {kind, "RPC idle timeout"};
    case FrameError::Kind::FrameDeadline: return {kind, "RPC frame deadline"};
    case FrameError::Kind::Truncated: return {kind, "truncated RPC frame"};
    case FrameError::Kind::End: return {kind, "end of stream"};
    case FrameError::Kind::Io: break;
  }
  return {FrameError::Kind::Io, "i/o error"};
}

}  // namespace

FrameReader::FrameReader(int fd, milliseconds idle, milliseconds frame, size_t max_bytes)
    : fd_(fd), idle_(idle), frame_(frame), max_bytes_(max_bytes), reader_(fd, kReadBufferBytes) {}

std::expected<std::string, FrameError> FrameReader::read_frame() {
  // Nothing of the next request at hand: wait for its first byte within the idle time.
  if (reader_.buffered() == 0) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // poll takes an int, so a longer idle time is capped instead of being cut to a wrong value.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(idle_.count(), INT32_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(FrameError{FrameError::Kind::Io, std::error_code(errno, std::system_category()).message()});
      if (ready == 0) return std::unexpected(fault(FrameError::Kind::IdleTimeout));
      // A hang-up or socket error also makes poll return a positive count; telling these from data
      // is left to read_line.
      break;
    }
  }
  // The frame time starts here, so the idle wait does not use it up. Bytes left from the previous
  // request skip that wait and start it at once.
  auto line = reader_.read_line(max_bytes_, net::deadline_in(frame_));
  if (line) return std::move(*line);
  using K = net::LineError::Kind;
  switch (line.error().kind) {
    case K::Closed: return std::unexpected(fault(FrameError::Kind::End));
    case K::Truncated: return std::unexpected(fault(FrameError::Kind::Truncated));
    case K::TooLong: return std::unexpected(fault(FrameError::Kind::TooLarge));
    // Both ways of running out of time in the line reader become the one deadline error.
    case K::TimedOut:
    case K::TooSlow: return std::unexpected(fault(FrameError::Kind::FrameDeadline));
    case K::Io: break;
  }
  return std::unexpected(FrameError{FrameError::Kind::Io, line.error().io.message});
}

namespace {

// Length of a white-space code point at the start (0: none).
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  // Made unsigned so that bytes from 0x80 up do not compare as negative numbers.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 18> kSpaces = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) return sp.size();
  if (s.starts_with("\xE3\x80\x80")) return 3;
  return 0;
}

size_t space_at_back(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    // The space must fill the whole tail. For "x y" the two-byte tail " y" starts with a one-byte
    // space, and 1 is not 2, so nothing is cut.
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// ends up empty, where both helpers answer 0 and the loops stop.
std::string_view trim_unicode_space(std::string_view s) {
  while (size_t k = space_at_front(s)) s.remove_prefix(k);
  while (size_t k = space_at_back(s)) s.remove_suffix(k);
  return s;
}

bool looks_like_http_request(std::string_view line) {
  static constexpr std::array<std::string_view, 8> kMethods = {"GET ",     "POST ",    "PUT ",     "OPTIONS ",
                                                               "HEAD ",    "DELETE ",  "CONNECT ", "PATCH "};
  // No two of these prefixes can match the same line, so the first match decides. "GET /x" and
  // "CONNECT host:443" answer true, "GET status" answers false, and letter case counts.
  for (auto m : kMethods) {
    if (!line.starts_with(m)) continue;
    const std::string_view rest = line.substr(m.size());
    // Also guards the reads of rest[0] below.
    if (rest.empty()) return false;
    if (rest[0] == '/' || rest[0] == '*') return true;
    if (rest.starts_with("http://") || rest.starts_with("https://")) return true;
    // CONNECT names an authority: host:port.
    return m == "CONNECT " && rest[0] != ' ' && rest.find(':') != std::string_view::npos;
  }
  return false;
}

}  // namespace quintaros::node::rpc
