// The error value of socket and stream operations: a kind the caller branches on and a
// one-line message it may log or show.
//
// Kinds chosen by what the caller does next: TimedOut (a read or write time-out, or a
// connect that did not finish in time: try later or ping), UnexpectedEof (the other side
// closed), InvalidData (bytes that break the protocol: drop the peer), InvalidInput (our
// own argument was wrong), the refusals a dial reports (PermissionDenied,
// AddrNotAvailable, NotFound, ConnectionRefused) and Other for the rest. System failures
// keep their errno in `os_error` and read "<strerror> (os error N)".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "types/io.h"

namespace quintaros::net {

struct NetError {
  enum class Kind {
    InvalidData,
    InvalidInput,
    UnexpectedEof,
    TimedOut,
    PermissionDenied,
    AddrNotAvailable,
    NotFound,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    Interrupted,
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
  int os_error = 0;  // errno when the system reported the failure, else 0

  static NetError invalid_data(std::string m) { return {Kind::InvalidData, std::move(m)}; }
  static NetError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static NetError eof(std::string m) { return {Kind::UnexpectedEof, std::move(m)}; }
  static NetError other(std::string m) { return {Kind::Other, std::move(m)}; }
  static NetError timed_out(std::string m) { return {Kind::TimedOut, std::move(m)}; }
  static NetError of(Kind k, std::string m) { return {k, std::move(m)}; }
  // The kind that matches errno (EAGAIN and ETIMEDOUT are TimedOut) and its system text.
  static NetError from_errno(int err);
  // A stream or sink failure of the record layer, same text.
  static NetError from_io(const types::IoError& e);

  std::string to_string() const { return message; }
  bool operator==(const NetError&) const = default;
};

// "TimedOut", "InvalidData", ...: for Debug texts and test failure output.
std::string_view kind_name(NetError::Kind k);

}  // namespace quintaros::net

template <>
struct fmt::formatter<quintaros::net::NetError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::net::NetError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
