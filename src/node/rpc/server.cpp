#include "node/rpc/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "node/log_targets.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/frame.h"
#include "node/rpc/policy.h"
#include "node/rpc/records.h"
#include "node/rpc/scan_feed.h"
#include "types/log.h"

namespace quintaros::node::rpc {

namespace {

std::string sys_error(int e) { return std::error_code(e, std::system_category()).message(); }

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool send_res(int fd, const RpcRes& res) { return send_all(fd, write_rpc_res(res) + "\n"); }

void client_debug(const RpcServer& s, std::string_view what) {
  if (!s.shutdown->requested()) log_event(LogLevel::Debug, kRpcTarget, fmt::format("rpc client: {}", what));
}

bool set_blocking_and_timeouts(int fd, std::chrono::milliseconds write_timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(write_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((write_timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Binds and listens on the address text (a host name is resolved, each address tried in
// turn).
std::expected<int, std::string> bind_listener(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address syntax"));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = sys_error(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    last = sys_error(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(last);
  return fd;
}

// The connection's slot in the live count and its socket: released whether the thread
// ran or its task was dropped unrun.
struct ConnSlot {
  std::shared_ptr<RpcServer> server;
  int fd = -1;
  ConnSlot(std::shared_ptr<RpcServer> s, int f) : server(std::move(s)), fd(f) {}
  ConnSlot(const ConnSlot&) = delete;
  ~ConnSlot() {
    if (fd >= 0) ::close(fd);
    server->live.fetch_sub(1);
  }
};

bool take_slot(std::atomic<unsigned>& count, unsigned limit) {
  unsigned cur = count.load();
  while (cur < limit)
    if (count.compare_exchange_weak(cur, cur + 1)) return true;
  return false;
}

}  // namespace

void serve_connection(const std::shared_ptr<RpcServer>& server, int fd) {
  RpcServer& s = *server;
  if (s.shutdown->requested()) return;
  auto guard = Shutdown::track_socket(s.shutdown, fd);
  if (!guard) {
    client_debug(s, guard.error().message);
    return;
  }
  if (!set_blocking_and_timeouts(fd, s.timings.rpc_write)) {
    client_debug(s, sys_error(errno));
    return;
  }
  const auto lifetime_end = s.clock->now_monotonic() + s.timings.rpc_lifetime;
  FrameReader reader(fd, s.timings.rpc_idle, s.timings.rpc_frame);
  bool first = true;
  for (;;) {
    if (s.shutdown->requested() || s.clock->now_monotonic() >= lifetime_end) return;
    auto frame = reader.read_frame();
    if (!frame) {
      if (frame.error().kind == FrameError::Kind::TooLarge) send_res(fd, err("request too large", nullptr));
      else if (frame.error().kind != FrameError::Kind::End) client_debug(s, frame.error().message);
      return;
    }
    if (s.shutdown->requested()) return;
    if (first && looks_like_http_request(*frame)) return;
    first = false;
    const std::string text = decode_utf8_lossy(*frame);
    auto req = read_rpc_req(trim_unicode_space(text));
    if (!req) {
      if (!send_res(fd, err(fmt::format("bad json: {}", req.error().to_string()), nullptr))) return;
      continue;
    }
    if (s.token && !token_matches(req->auth, *s.token)) {
      send_res(fd, err("unauthorized", req->id));
      return;
    }
    if (req->method == "scan_subscribe") {
      if (!take_slot(s.subscriptions, kMaxSubscriptions)) {
        send_res(fd, err("too many RPC subscriptions", req->id));
        return;
      }
      auto served = handle_scan_subscribe(
          *req, *s.node, [fd](const std::string& line) { return send_all(fd, line + "\n"); }, *s.shutdown, s.timings);
      s.subscriptions.fetch_sub(1);
      if (!served) client_debug(s, served.error());
      return;
    }
    std::string line = answer_line(*req, *s.node);
    line.push_back('\n');
    if (!send_all(fd, line)) {
      client_debug(s, "write failed");
      return;
    }
  }
}

std::expected<p2p::net::OwnedFd, NodeError> bind_rpc_address(const std::string& address) {
  auto bound = bind_listener(address);
  if (!bound) return std::unexpected(NodeError::config(msg::listen_failure("RPC", address, bound.error(), "--rpc-listen")));
  p2p::net::OwnedFd fd(*bound);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(NodeError::config(msg::listen_failure("RPC", address, sys_error(errno), "--rpc-listen")));
  return fd;
}

void rpc_listener(std::shared_ptr<RpcServer> server, p2p::net::OwnedFd listener) {
  RpcServer& s = *server;
  const int lfd = listener.get();
  // The bound address, so that a port 0 in the configuration shows the one taken.
  const auto bound = p2p::net::local_addr(lfd);
  log_event(LogLevel::Info, kRpcTarget, fmt::format("rpc listening on {}", bound ? bound->to_string() : s.address));
  while (!s.shutdown->requested()) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (s.shutdown->requested()) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        break;
      }
      if (!take_slot(s.live, kMaxConnections)) {
        ::close(fd);
        continue;
      }
      auto slot = std::make_unique<ConnSlot>(server, fd);
      s.workers->spawn([slot = std::move(slot)] { serve_connection(slot->server, slot->fd); });
      s.workers->reap_finished();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Nothing pending: wait for the next connection, at most one accept period, so a
      // client is served at once and the stop flag is still looked at every period.
      pollfd p{lfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(s.timings.rpc_accept_wait.count()));
      continue;
    }
    log_event(LogLevel::Warn, kRpcTarget, fmt::format("rpc accept: {}", sys_error(errno)));
    if (s.shutdown->wait_timeout(s.timings.rpc_accept_wait)) break;
  }
}

}  // namespace quintaros::node::rpc

namespace quintaros::node {

std::expected<std::optional<RpcBinding>, NodeError> bind_rpc(const std::string& rpc_listen,
                                                             const types::Environment& env) {
  auto policy = rpc::bind_policy(rpc_listen, env);
  if (!policy) {
    log_event(LogLevel::Error, kRpcTarget, policy.error());
    return std::optional<RpcBinding>();
  }
  auto listener = rpc::bind_rpc_address(rpc_listen);
  if (!listener) return std::unexpected(std::move(listener.error()));
  return std::optional<RpcBinding>(RpcBinding{std::move(*listener), std::move(*policy)});
}

void spawn_rpc(RpcBinding binding, const std::string& rpc_listen, NodeRef node, std::shared_ptr<Shutdown> shutdown,
               std::shared_ptr<Workers> workers) {
  auto server = std::make_shared<rpc::RpcServer>();
  server->address = rpc_listen;
  server->token = std::move(binding.token);
  {
    std::lock_guard lock(node->lock);
    server->clock = node->inner.clock;
    server->timings = node->inner.timings;
  }
  server->node = std::move(node);
  server->shutdown = std::move(shutdown);
  server->workers = workers;
  workers->spawn([server, listener = std::move(binding.listener)]() mutable {
    rpc_listener(server, std::move(listener));
  });
}

}  // namespace quintaros::node
