/*
 * Wraps the POSIX socket calls so that descriptors have one owner and failures come back as
 * values. Text is parsed into IpAddr and SocketAddr, which convert to and from sockaddr at the
 * system boundary; the functions that connect, bind and accept build on those. Waits in
 * connect_with_timeout and accept_for run against a fixed deadline on the steady clock, so
 * interruptions do not lengthen them. Nothing is shared between calls except the state the kernel
 * keeps for the descriptor, such as its blocking flag and time-outs.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quintaros::net {
namespace {

using Clock = std::chrono::steady_clock;

// Call it directly after the failing call: any system call in between may change errno.
NetError last_error() { return NetError::from_errno(errno); }

// Rounded up, so that a wait never ends before its time.
int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  // A passed deadline must become 0, since poll takes a negative time as waiting for ever. The
  // upper cap keeps the value in an int, about 24.8 days.
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Changes only O_NONBLOCK and keeps the other status flags. The second fcntl is skipped when the
// descriptor is already in the wanted mode.
NetResult set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(last_error());
  int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return std::unexpected(last_error());
  return {};
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A negative
// time counts as zero, which the system takes as no time-out.
NetResult set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  auto ms = t.count() < 0 ? 0 : t.count();
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0) return std::unexpected(last_error());
  return {};
}

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // checked as well: "80x" would otherwise pass as 80. A sign is refused because the target is
  // unsigned.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// An unconnected socket fails here with ENOTCONN when the peer is asked for; connect_with_timeout
// relies on that.
std::expected<SocketAddr, NetError> name_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r < 0) return std::unexpected(last_error());
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!a) return std::unexpected(NetError::other("socket address of an unknown family"));
  return *a;
}

}  // namespace

void OwnedFd::reset(int fd) {
  // Taking the descriptor already held must not close it, or the owner would keep a dead number.
  // With the default of -1 this only closes.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string s(text);
  IpAddr a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view text) {
  // The longest IPv6 text, with a dotted IPv4 tail, has 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  IpAddr a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (auto a = parse_v4(text)) return a;
  return parse_v6(text);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:80" the match is at 4: the address is the three characters from 1, the port
    // starts at 6.
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = IpAddr::parse_v6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddr(*ip, *port);
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only IPv4 is tried here, so "::1:80" without brackets is refused rather than cut at a guess.
  auto ip = IpAddr::parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddr(*ip, *port);
}

// Copies into typed structs instead of casting, so `sa` need not be aligned for them. The length
// is checked first, so a short address yields none. An IPv6 scope is not carried over, as IpAddr
// has no place for it; callers that need one pass the sockaddr itself.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    IpAddr ip;
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return SocketAddr(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    IpAddr ip;
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return SocketAddr(ip, ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the whole storage, so no stale bytes follow the shorter IPv4 or IPv6 struct copied in
  // below.
  std::memset(&out, 0, sizeof out);
  if (ip_.v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    std::memcpy(&in6.sin6_addr, ip_.bytes.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port_);
  std::memcpy(&in.sin_addr, ip_.bytes.data(), 4);
  std::memcpy(&out, &in, sizeof in);
  return sizeof in;
}

std::string SocketAddr::to_string() const {
  // Appended piece by piece: g++ 12 at -O3 misreads "[" + string as an overlapping copy.
  std::string text;
  if (ip_.v6) text += '[';
  text += ip_.to_string();
  if (ip_.v6) text += ']';
  text += ':';
  text += std::to_string(port_);
  return text;
}

// "[::1]:80" gives "::1" and "80" with `bracketed` set; "::1:80" gives the same two parts without
// it, so a caller that insists on brackets must look at the flag. "host:" gives an empty port.
std::optional<HostPort> split_host_port(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1)), false};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.bracketed = true;
  }
  return out;
}

std::expected<std::vector<SocketAddr>, NetError> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, so that is reported instead of the resolver's
    // general text.
    if (rc == EAI_SYSTEM) return std::unexpected(last_error());
    return std::unexpected(NetError::of(NetError::Kind::NotFound, ::gai_strerror(rc)));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (auto a = SocketAddr::from_sockaddr(p->ai_addr, p->ai_addrlen)) out.push_back(*a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::expected<OwnedFd, NetError> tcp_socket(int family) {
  // Close-on-exec is set in the same call, so a fork and exec on another thread cannot inherit the
  // descriptor in between.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_error());
  return OwnedFd(fd);
}

NetResult connect_with_timeout(int fd, const SocketAddr& addr, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  const socklen_t len = addr.to_sockaddr(ss);
  return connect_with_timeout(fd, reinterpret_cast<const sockaddr*>(&ss), len, timeout);
}

// Starts the connect without blocking, polls for its end, then asks the socket how it went. The
// lambda gathers every outcome in one place, so the return to blocking mode below runs on each
// path.
NetResult connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  if (auto r = set_blocking(fd, false); !r) return r;
  auto outcome = [&]() -> NetResult {
    if (::connect(fd, addr, len) == 0) return {};
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    // The deadline is fixed once; an interrupted poll goes round again with only what is left of
    // it.
    auto until = Clock::now() + timeout;
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, remaining_ms(until));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) return std::unexpected(NetError::timed_out("connection timed out"));
      break;
    }
    // A socket turns writable when the connect fails as well as when it succeeds. SO_ERROR tells
    // the two apart, and reading it clears the pending error.
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) return std::unexpected(last_error());
    if (err != 0) return std::unexpected(NetError::from_errno(err));
    // A socket shut down by a stop while connecting wakes the poll without an error of
    // its own; only a real peer makes it connected.
    if (!peer_addr(fd)) return std::unexpected(NetError::from_errno(ENOTCONN));
    return {};
  }();
  // A connect failure outranks a failure to restore the mode. The latter is reported only when the
  // connect itself worked, since the caller would then hold a socket in the wrong mode.
  if (auto r = set_blocking(fd, true); !r && outcome) return r;
  return outcome;
}

std::expected<OwnedFd, NetError> tcp_connect(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  auto fd = tcp_socket(addr.family());
  if (!fd) return fd;
  // Unlike with connect_with_timeout, the socket belongs to this function, so a failure closes it.
  if (auto r = connect_with_timeout(fd->get(), addr, timeout); !r) return std::unexpected(r.error());
  return fd;
}

std::expected<OwnedFd, NetError> bind_socket(const sockaddr* addr, socklen_t len, const BindOptions& options) {
  auto fd = tcp_socket(addr->sa_family);
  if (!fd) return fd;
  int one = 1;
  // Must come before bind, which is where the option takes effect. It lets a restarted listener
  // take a port whose old connections are still in TIME_WAIT.
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 && options.reuse_addr_required)
    return std::unexpected(last_error());
  if (::bind(fd->get(), addr, len) < 0) return std::unexpected(last_error());
  // Any failure from here back drops `fd`, so the port is given up again.
  if (options.listen && ::listen(fd->get(), options.backlog) < 0) return std::unexpected(last_error());
  if (options.nonblocking) {
    if (auto r = set_blocking(fd->get(), false); !r) return std::unexpected(r.error());
  }
  return fd;
}

std::expected<OwnedFd, NetError> bind_socket(const SocketAddr& addr, const BindOptions& options) {
  sockaddr_storage ss;
  const socklen_t len = addr.to_sockaddr(ss);
  return bind_socket(reinterpret_cast<const sockaddr*>(&ss), len, options);
}

std::expected<OwnedFd, NetError> tcp_bind(const SocketAddr& addr) {
  BindOptions options;
  // The remaining defaults apply, so a refused SO_REUSEADDR fails this bind too.
  options.listen = false;
  return bind_socket(addr, options);
}

std::expected<OwnedFd, NetError> tcp_listen(const SocketAddr& addr, int backlog) {
  BindOptions options;
  options.backlog = backlog;
  return bind_socket(addr, options);
}

// Waits in poll and goes round again for interruptions and for connections that vanish, all
// against one deadline. A zero time-out still polls once and so takes a connection that is already
// waiting.
std::expected<Accepted, NetError> accept_for(int listener, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(until));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(NetError::timed_out("no connection to accept"));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Non-blocking accept: a connection that went away between poll and accept must not
    // block the listener.
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These say that this one connection or call came to nothing, not that the listener is
      // broken.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        // Checked here as well as by poll: a run of aborted connections keeps the listener
        // readable, so poll alone might not report the end of the time.
        if (remaining_ms(until) == 0) return std::unexpected(NetError::timed_out("no connection to accept"));
        continue;
      }
      return std::unexpected(last_error());
    }
    OwnedFd owned(fd);
    // accept4 was asked for a non-blocking socket, while callers are promised a blocking one whose
    // reads and writes obey the socket time-outs.
    if (auto r = set_blocking(fd, true); !r) return std::unexpected(r.error());
    auto peer = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!peer) return std::unexpected(NetError::other("socket address of an unknown family"));
    return Accepted{std::move(owned), *peer};
  }
}

// When the time passes, the blocked call fails with EAGAIN, which from_errno reports as TimedOut.
NetResult set_read_timeout(int fd, std::chrono::milliseconds timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }
NetResult set_write_timeout(int fd, std::chrono::milliseconds timeout) { return set_timeout(fd, SO_SNDTIMEO, timeout); }

NetResult set_nodelay(int fd, bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) < 0) return std::unexpected(last_error());
  return {};
}

// Moves on by what each send took: of 10 bytes with 4 sent, the next call offers the last 6. Empty
// data succeeds without touching the socket. A write time-out applies to each send, so a slow peer
// that keeps taking a little can stretch the whole write beyond it.
NetResult write_all(int fd, types::ByteSpan data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Taken as a failure, because going on without progress could loop for ever.
    if (n == 0) return std::unexpected(NetError::other("failed to write whole buffer"));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

NetResult write_all(int fd, std::string_view data) { return write_all(fd, types::as_bytes(data)); }

// Wakes threads blocked on the socket but leaves the descriptor open. Closing it instead would
// free the number for reuse while another thread still works with it.
void shutdown_both(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

std::expected<SocketAddr, NetError> peer_addr(int fd) { return name_of(fd, true); }
std::expected<SocketAddr, NetError> local_addr(int fd) { return name_of(fd, false); }

}  // namespace quintaros::net
