/*
 * Binds the RPC address, accepts connections and answers newline-terminated JSON requests on them.
 * Binding comes first and applies the address policy; spawning then hands the listener and token
 * to a worker that runs the accept loop. Each accepted connection takes a slot in the live count
 * and a worker of its own, which reads one frame at a time and writes its answer before reading
 * the next. Listener and connections share one server object, kept alive by shared pointers, whose
 * counters bound connections and subscriptions.
 */
#include "node/rpc/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "node/log_targets.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/frame.h"
#include "node/rpc/policy.h"
#include "node/rpc/records.h"
#include "node/rpc/scan_feed.h"
#include "net/listener.h"
#include "types/json_string.h"
#include "types/log.h"

namespace quintaros::node::rpc {

namespace {

std::string sys_error(int e) { return std::error_code(e, std::system_category()).message(); }

// A send may take just part of the bytes, so the rest is sent again; an interrupted call is
// repeated. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
// process. The write timeout applies to each send call, not to the whole text.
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

// Quiet once a stop is requested, when connections break as a matter of course.
void client_debug(const RpcServer& s, std::string_view what) {
  if (!s.job.shutdown->requested()) types::log_event(types::LogLevel::Debug, kRpcTarget, fmt::format("rpc client: {}", what));
}

bool set_blocking_and_timeouts(int fd, std::chrono::milliseconds write_timeout) {
  // The send timeout has effect on blocking sockets, so O_NONBLOCK must be cleared for it to bound
  // a write.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return false;
  timeval tv{};
  // The microseconds must stay below one million, hence the split: 2500 ms become 2 s and 500,000
  // µs. A timeout of 0 would mean no limit at all.
  tv.tv_sec = static_cast<time_t>(write_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((write_timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// The text of a failed bind: the system's words without the errno that NetError adds.
std::string system_words(const net::NetError& e) { return e.os_error != 0 ? sys_error(e.os_error) : e.message; }

// The connection's slot in the live count and its socket: released whether the thread
// ran or its task was dropped unrun.
struct ConnSlot {
  std::shared_ptr<RpcServer> server;
  net::OwnedFd fd;
  // The caller must already have counted the connection with take_slot, as the destructor takes
  // one off.
  ConnSlot(std::shared_ptr<RpcServer> s, net::OwnedFd f) : server(std::move(s)), fd(std::move(f)) {}
  // A copy would give the same slot back twice.
  ConnSlot(const ConnSlot&) = delete;
  ~ConnSlot() {
    // The socket is closed before the count drops, so a newcomer cannot take the slot while the
    // old descriptor is still open.
    fd.reset();
    server->live.fetch_sub(1);
  }
};

// A failed exchange reloads the count and the limit is tested again, so racing threads cannot push
// it past the limit, as a plain increment followed by a check could.
bool take_slot(std::atomic<unsigned>& count, unsigned limit) {
  unsigned cur = count.load();
  while (cur < limit)
    if (count.compare_exchange_weak(cur, cur + 1)) return true;
  return false;
}

}  // namespace

void serve_connection(const std::shared_ptr<RpcServer>& server, int fd) {
  RpcServer& s = *server;
  if (s.job.shutdown->requested()) return;
  auto guard = Shutdown::track_socket(s.job.shutdown, fd);
  if (!guard) {
    client_debug(s, guard.error().message);
    return;
  }
  if (!set_blocking_and_timeouts(fd, s.job.timings.rpc_write)) {
    client_debug(s, sys_error(errno));
    return;
  }
  // Checked between frames only: a request already being answered may run past it, and a
  // subscription is not ended by it.
  const auto lifetime_end = s.job.clock->now_monotonic() + s.job.timings.rpc_lifetime;
  FrameReader reader(fd, s.job.timings.rpc_idle, s.job.timings.rpc_frame);
  bool first = true;
  for (;;) {
    if (s.job.shutdown->requested() || s.job.clock->now_monotonic() >= lifetime_end) return;
    auto frame = reader.read_frame();
    if (!frame) {
      // No request was parsed, so there is no id to answer with and null takes its place. A normal
      // end of the stream closes without a log line.
      if (frame.error().kind == FrameError::Kind::TooLarge) send_res(fd, err("request too large", nullptr));
      else if (frame.error().kind != FrameError::Kind::End) client_debug(s, frame.error().message);
      return;
    }
    if (s.job.shutdown->requested()) return;
    // Tested on the first frame alone; an HTTP client is dropped without an answer.
    if (first && looks_like_http_request(*frame)) return;
    first = false;
    const std::string text = types::replace_invalid_utf8(*frame);
    auto req = read_rpc_req(trim_unicode_space(text));
    if (!req) {
      // Malformed JSON does not cost the client its connection: the error is sent and the next
      // frame is read.
      if (!send_res(fd, err(fmt::format("bad json: {}", req.error().to_string()), nullptr))) return;
      continue;
    }
    // The token belongs to each request, not to the connection, so an earlier success counts for
    // nothing here. One mismatch ends the connection.
    if (s.token && !token_matches(req->auth, *s.token)) {
      send_res(fd, err("unauthorized", req->id));
      return;
    }
    if (req->method == "scan_subscribe") {
      // A subscription occupies this thread until it ends, and holds the connection's own slot
      // besides this one. Afterwards the connection closes without reading further frames.
      if (!take_slot(s.subscriptions, kMaxSubscriptions)) {
        send_res(fd, err("too many RPC subscriptions", req->id));
        return;
      }
      auto served = handle_scan_subscribe(
          *req, *s.job.node, [fd](const std::string& line) { return send_all(fd, line + "\n"); }, *s.job.shutdown,
          s.job.timings);
      s.subscriptions.fetch_sub(1);
      if (!served) client_debug(s, served.error());
      return;
    }
    std::string line = answer_line(*req, *s.job.node);
    line.push_back('\n');
    if (!send_all(fd, line)) {
      client_debug(s, "write failed");
      return;
    }
  }
}

std::expected<net::OwnedFd, NodeError> bind_rpc_address(const std::string& address) {
  // Each cause of a failed bind becomes a configuration error that names the option to change.
  auto fail = [&](const std::string& why) {
    return std::unexpected(NodeError::config(msg::listen_failure("RPC", address, why, "--rpc-listen")));
  };
  const auto hp = net::split_host_port(address);
  if (!hp) return fail("invalid socket address syntax");
  // A host name is resolved, each address tried in turn; SO_REUSEADDR is only a wish here.
  net::BindOptions options;
  options.reuse_addr_required = false;
  options.nonblocking = true;
  auto bound = net::bind_passive(hp->host, hp->port, options, net::NetError::other("no address"));
  if (!bound) return fail(system_words(bound.error()));
  return std::move(*bound);
}

void rpc_listener(std::shared_ptr<RpcServer> server, net::OwnedFd listener) {
  RpcServer& s = *server;
  // The bound address, so that a port 0 in the configuration shows the one taken.
  const auto bound = net::local_addr(listener.get());
  types::log_event(types::LogLevel::Info, kRpcTarget, fmt::format("rpc listening on {}", bound ? bound->to_string() : s.address));
  net::run_accept_loop(
      listener.get(),
      {.wait = s.job.timings.rpc_accept_wait,
       .stopped = [&] { return s.job.shutdown->requested(); },
       .on_accept =
           [&](net::Accepted conn) {
             // Above the limit the connection is dropped without a reply; its descriptor goes with
             // the argument.
             if (!take_slot(s.live, kMaxConnections)) return;
             auto slot = std::make_unique<ConnSlot>(server, std::move(conn.fd));
             s.job.workers->spawn([slot = std::move(slot)] { serve_connection(slot->server, slot->fd.get()); });
             // Finished workers are collected at each accept, so they do not pile up while the
             // server runs.
             s.job.workers->reap_finished();
           },
       .on_error =
           [&](const net::NetError& e) {
             types::log_event(types::LogLevel::Warn, kRpcTarget, fmt::format("rpc accept: {}", system_words(e)));
             // An error such as running out of descriptors tends to last. Pausing here keeps the
             // loop from spinning on it, and a stop request is still noticed.
             return s.job.shutdown->wait_timeout(s.job.timings.rpc_accept_wait);
           }});
}

}  // namespace quintaros::node::rpc

namespace quintaros::node {

std::expected<std::optional<RpcBinding>, NodeError> bind_rpc(const std::string& rpc_listen,
                                                             const types::Environment& env) {
  auto policy = rpc::bind_policy(rpc_listen, env);
  // A refusal by the policy is logged and gives an empty result, not an error, so the caller can
  // tell it from an address that failed to bind.
  if (!policy) {
    types::log_event(types::LogLevel::Error, kRpcTarget, policy.error());
    return std::optional<RpcBinding>();
  }
  auto listener = rpc::bind_rpc_address(rpc_listen);
  if (!listener) return std::unexpected(std::move(listener.error()));
  return std::optional<RpcBinding>(RpcBinding{std::move(*listener), std::move(*policy)});
}

void spawn_rpc(RpcBinding binding, const std::string& rpc_listen, const ThreadJob& job) {
  // The fields are filled in before the worker starts, so the threads can read them without a
  // lock.
  auto server = std::make_shared<rpc::RpcServer>();
  server->address = rpc_listen;
  server->token = std::move(binding.token);
  server->job = job;
  job.workers->spawn([server, listener = std::move(binding.listener)]() mutable {
    rpc_listener(server, std::move(listener));
  });
}

}  // namespace quintaros::node
