/*
 * Maps errno values and types::IoError onto the kinds of NetError, keeping the original text, so
 * that callers branch on a kind instead of a platform number.
 */
#include "net/net_error.h"

#include <cerrno>
#include <cstring>

namespace quintaros::net {

NetError NetError::from_errno(int err) {
  Kind k = Kind::Other;
  switch (err) {
    // A socket read whose SO_RCVTIMEO runs out fails with EAGAIN, hence a time-out;
    // LineReader::fill relies on this kind to report TimedOut rather than Io.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since equal case labels are an error.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: k = Kind::TimedOut; break;
    case EACCES:
    case EPERM: k = Kind::PermissionDenied; break;
    case EADDRNOTAVAIL: k = Kind::AddrNotAvailable; break;
    case ECONNREFUSED: k = Kind::ConnectionRefused; break;
    case ECONNRESET:
    case ECONNABORTED: k = Kind::ConnectionReset; break;
    case EPIPE: k = Kind::BrokenPipe; break;
    case EINTR: k = Kind::Interrupted; break;
    default: break;
  }
  // On Linux, 111 (ECONNREFUSED) gives ConnectionRefused with "Connection refused (os error 111)".
  return {k, fmt::format("{} (os error {})", std::strerror(err), err), err};
}

NetError NetError::from_io(const types::IoError& e) {
  using K = types::IoError::Kind;
  switch (e.kind) {
    case K::InvalidData: return invalid_data(e.message);
    case K::InvalidInput: return invalid_input(e.message);
    case K::UnexpectedEof: return eof(e.message);
    case K::Interrupted: return of(Kind::Interrupted, e.message);
    // WriteZero has no kind of its own here, so only its message survives, under Other.
    case K::WriteZero:
    case K::Other: break;
  }
  return other(e.message);
}

std::string_view kind_name(NetError::Kind k) {
  using K = NetError::Kind;
  switch (k) {
    case K::InvalidData: return "InvalidData";
    case K::InvalidInput: return "InvalidInput";
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::TimedOut: return "TimedOut";
    case K::PermissionDenied: return "PermissionDenied";
    case K::AddrNotAvailable: return "AddrNotAvailable";
    case K::NotFound: return "NotFound";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionReset: return "ConnectionReset";
    case K::BrokenPipe: return "BrokenPipe";
    case K::Interrupted: return "Interrupted";
    case K::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

}  // namespace quintaros::net
