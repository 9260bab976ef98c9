/*
 * Accepts light-client connections on one thread and answers a single request on each from a fixed
 * set of workers. The accept callback claims a per-address slot, stamps the time and moves the
 * connection into a bounded queue; a worker pops it, reads the header block, counts the request
 * against its client key, routes it and writes one answer. The workers share one Context.
 * Ownership of socket and slot travels inside the Queued entry, so dropping the entry closes the
 * connection and gives the slot back.
 */
#include "node/gateway/mobile_gateway.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "node/gateway/mobile_http.h"
#include "node/peers/p2p_plane.h"
#include "node/rpc/dispatch.h"
#include "net/listener.h"
#include "net/socket.h"
#include "types/log.h"
#include "types/utf8.h"

namespace quintaros::node::mobile {

using Instant = types::Clock::Instant;

constexpr std::string_view kMobileTarget = "quintaros_node::mobile";

// Counts in fixed windows that begin with a key's first request. With a limit of 120, requests 1
// to 120 pass and later ones are refused until the window has run its 60 seconds; the next request
// then opens a new window at count 1. Refused requests are counted too, but they don't move the
// window's start.
bool RateTable::admit(const std::string& key, Instant now) {
  std::lock_guard lock(lock_);
  auto it = rates_.find(key);
  if (it == rates_.end()) {
    if (rates_.size() >= max_keys_) {
      // Only a new key that finds the table full causes this sweep. Keys already present are
      // counted as usual, so a full table turns away newcomers alone.
      std::erase_if(rates_, [&](const auto& e) { return now - e.second.window_start >= window_; });
      if (rates_.size() >= max_keys_) return false;
    }
    it = rates_.emplace(key, Rate{now, 0}).first;
  }
  Rate& r = it->second;
  if (now - r.window_start < window_) {
    // The count stops at its maximum, since wrapping to 0 would admit an over-limit key again.
    if (r.count < std::numeric_limits<uint32_t>::max()) ++r.count;
  } else {
    r.window_start = now;
    r.count = 1;
  }
  return r.count <= limit_;
}

size_t RateTable::size() const {
  std::lock_guard lock(lock_);
  return rates_.size();
}

// Checks and raises the count in one hold of the lock, so two claims can't both take the last
// place: with 3 held and a limit of 4, one gets the slot and the next gets none. The slot points
// back to this table, which must outlive it.
std::optional<ClientSlots::Slot> ClientSlots::claim(const std::string& key) {
  std::lock_guard lock(lock_);
  unsigned& n = held_[key];
  if (n >= limit_) return std::nullopt;
  ++n;
  return Slot(this, key);
}

unsigned ClientSlots::held(const std::string& key) const {
  std::lock_guard lock(lock_);
  const auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

// Gives a claim back at most once: an empty, moved-from or already released slot has a null table.
// Erasing the entry at 0 keeps the map from growing with each address once seen.
void ClientSlots::Slot::release() {
  if (table_ == nullptr) return;
  {
    std::lock_guard lock(table_->lock_);
    const auto it = table_->held_.find(key_);
    if (it != table_->held_.end() && --it->second == 0) table_->held_.erase(it);
  }
  table_ = nullptr;
}

namespace {

struct Queued {
  net::OwnedFd fd;
  Instant accepted;
  ClientSlots::Slot slot;  // given back once the connection is served or dropped
};

// The bounded hand-over from the listener to the workers.
class ConnQueue {
 public:
  // False when full or closed; the connection is then the caller's to close.
  bool try_push(Queued& entry) {
    {
      std::lock_guard lock(lock_);
      if (closed_ || entries_.size() >= kQueueSize) return false;
      // Moves only after both checks, so a refused entry still owns its socket and slot.
      entries_.push_back(std::move(entry));
    }
    cond_.notify_one();
    return true;
  }
  enum class Pop { Entry, Empty, Closed };
  // Looks at the entries before the closed flag: a closed queue still hands out what it holds and
  // reports Closed only once it is empty.
  Pop pop_for(milliseconds wait, Queued& out) {
    std::unique_lock lock(lock_);
    cond_.wait_for(lock, wait, [&] { return closed_ || !entries_.empty(); });
    if (!entries_.empty()) {
      out = std::move(entries_.front());
      entries_.pop_front();
      return Pop::Entry;
    }
    return closed_ ? Pop::Closed : Pop::Empty;
  }
  void close() {
    {
      std::lock_guard lock(lock_);
      closed_ = true;
    }
    cond_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<Queued> entries_;
  bool closed_ = false;
};

// What the listener and its workers share, taken from the listener's job and options.
struct Context {
  // Copies what the workers need, so they don't depend on the job or the options after start-up.
  // The clock is kept as a bare pointer and must outlive them.
  Context(const ThreadJob& job, const MobileOptions& options)
      : shutdown(job.shutdown),
        node(job.node),
        clock(options.clock != nullptr ? options.clock : job.clock),
        timings(options.timings),
        trust_loopback_proxy(job.env->text("QUINTAROS_TRUST_LOOPBACK_PROXY") == std::optional<std::string>("1")),
        rates(options.timings.rate_window) {}
  std::shared_ptr<Shutdown> shutdown;
  NodeRef node;
  const types::Clock* clock = nullptr;
  MobileTimings timings;
  bool trust_loopback_proxy = false;
  RateTable rates;
  ClientSlots slots;  // before the queue: its entries give their slots back here
  ConnQueue queue;
};

std::string errno_text(int e) { return net::NetError::from_errno(e).message; }

bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, want) == 0;
}

// One receive that waits no later than `deadline`.
std::expected<size_t, std::string> read_before(const Context& c, int fd, char* buf, size_t len, Instant deadline) {
  const auto now = c.clock->now_monotonic();
  if (now >= deadline) return std::unexpected(std::string("request deadline expired"));
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
  // A zero timeval means no timeout at all for SO_RCVTIMEO, so a remainder below one microsecond
  // is rounded up. With 2.5 seconds left the fields become 2 and 500,000.
  if (left.count() < 1) left = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno_text(errno));
  const ssize_t n = ::recv(fd, buf, len, 0);
  if (n < 0) return std::unexpected(errno_text(errno));
  return static_cast<size_t>(n);
}

std::expected<void, std::string> write_http(int fd, uint16_t status, std::string_view body) {
  std::string out = response_head(status, body.size());
  out.append(body);
  if (auto w = net::write_all(fd, out); !w) return std::unexpected(w.error().message);
  return {};
}

std::expected<void, std::string> handle_connection(Context& c, int fd, Instant accepted) {
  if (c.shutdown->requested()) return {};
  // SO_RCVTIMEO bounds blocking reads only; on a non-blocking socket recv would fail at once
  // whenever no data is waiting.
  if (!set_nonblocking(fd, false)) return std::unexpected(errno_text(errno));
  auto guard = Shutdown::track_socket(c.shutdown, fd);
  if (!guard) return std::unexpected(guard.error().message);
  if (auto w = net::set_write_timeout(fd, c.timings.write_timeout); !w) return std::unexpected(w.error().message);
  std::optional<net::IpAddr> peer;
  if (auto a = net::peer_addr(fd)) peer = a->ip();
  const Instant deadline = accepted + c.timings.deadline;
  // The header time can't extend the whole request: with the default timings, a connection taken
  // up 17 seconds after its accept has 3 seconds for its headers, not 5.
  const Instant header_deadline = std::min(deadline, c.clock->now_monotonic() + c.timings.header_deadline);

  std::string buf;
  size_t end = 0;
  for (;;) {
    auto found = find_header_end(buf);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      end = **found;
      break;
    }
    char chunk[kHeaderReadSize];
    auto n = read_before(c, fd, chunk, sizeof chunk, header_deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("truncated HTTP headers"));
    buf.append(chunk, *n);
  }
  const std::string_view header_text = std::string_view(buf).substr(0, end);
  if (auto u = types::check_utf8(types::as_bytes(header_text)); !u.ok) return std::unexpected(types::utf8_error_text(u));
  // Skips the 4 bytes of the blank line; the rest is body data that arrived with the headers. Both
  // views point into `buf`, which must not change from here on.
  std::string_view leftover = std::string_view(buf).substr(end + 4);

  // Comes after the header read because the key may depend on a header, and before routing so that
  // requests refused there count too.
  if (!c.rates.admit(client_key(peer, header_text, c.trust_loopback_proxy), c.clock->now_monotonic()))
    return write_http(fd, 429, error_body(kRateLimited));

  Route route = route_request(header_text, leftover);
  switch (route.kind) {
    case Route::Kind::Answer: return write_http(fd, route.status, route.body);
    case Route::Kind::Get: {
      rpc::RpcReq req{route.method, types::JsonAny::object({}), 1, std::nullopt};
      return write_http(fd, 200, rpc::answer_line(req, *c.node));
    }
    case Route::Kind::ReadBody: break;
  }
  const size_t want = static_cast<size_t>(route.length);
  // Bytes beyond the declared length are ignored, and the loop below asks for no more than is
  // missing: with 100 declared and 30 in hand, at most 70.
  std::string body(leftover.substr(0, std::min(leftover.size(), want)));
  while (body.size() < want) {
    char chunk[kBodyReadSize];
    auto n = read_before(c, fd, chunk, std::min(sizeof chunk, want - body.size()), deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("truncated HTTP body"));
    body.append(chunk, *n);
  }
  if (auto u = types::check_utf8(types::as_bytes(body)); !u.ok) return std::unexpected(types::utf8_error_text(u));
  auto req = post_request(body);
  if (!req) return write_http(fd, req.error().status, req.error().body);
  return write_http(fd, 200, rpc::answer_line(*req, *c.node));
}

void client_debug(std::string_view what) {
  types::log_event(types::LogLevel::Debug, kMobileTarget, fmt::format("mobile client: {}", what));
}

// Ends on the stop request or on a closed, empty queue. `entry` is new in each round, so leaving
// the round in whatever way closes the socket and returns the slot.
void worker_loop(const std::shared_ptr<Context>& ctx) {
  Context& c = *ctx;
  while (!c.shutdown->requested()) {
    Queued entry;
    const auto got = c.queue.pop_for(c.timings.worker_wait, entry);
    if (got == ConnQueue::Pop::Closed) return;
    if (got == ConnQueue::Pop::Empty) continue;
    if (c.clock->now_monotonic() - entry.accepted >= c.timings.deadline) continue;  // closed unanswered
    if (c.shutdown->requested()) return;
    if (auto served = handle_connection(c, entry.fd.get(), entry.accepted); !served) client_debug(served.error());
  }
}

std::expected<net::OwnedFd, std::string> bind_address(const std::string& address) {
  const auto hp = net::split_host_port(address);
  if (!hp) return std::unexpected(std::string("invalid socket address syntax"));
  unsigned port = 0;
  const std::string& port_text = hp->port;
  const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" ends the parse early and is refused. The type wider
  // than 16 bits lets 70000 parse and then fail the range test.
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535)
    return std::unexpected(std::string("invalid socket address syntax"));
  auto addrs = net::resolve(hp->host, static_cast<uint16_t>(port));
  if (!addrs) return std::unexpected(addrs.error().message);
  net::BindOptions options;
  options.nonblocking = true;
  auto l = net::bind_first(*addrs, options, net::NetError::other("could not resolve to any addresses"));
  if (!l) return std::unexpected(l.error().message);
  return std::move(*l);
}

}  // namespace

std::expected<net::OwnedFd, NodeError> bind_mobile_address(const std::string& address) {
  auto listener = bind_address(address);
  if (!listener)
    return std::unexpected(
        NodeError::config(msg::listen_failure("the light-client gateway", address, listener.error(), "--mobile-listen")));
  return std::move(*listener);
}

void spawn_mobile(const std::string& address, const ThreadJob& job, MobileOptions options) {
  auto listener = bind_mobile_address(address);
  if (!listener) {
    types::log_event(types::LogLevel::Error, kMobileTarget, listener.error().message);
    return;
  }
  serve_mobile(std::move(*listener), address, job, std::move(options));
}

void serve_mobile(net::OwnedFd listener, const std::string& address, const ThreadJob& job, MobileOptions options) {
  const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
  // The bound address, so that a port 0 in the configuration shows the one taken.
  const auto bound = net::local_addr(listener.get());
  types::log_event(types::LogLevel::Info, kMobileTarget,
            fmt::format("mobile API listening on {}", bound ? bound->to_string() : address));

  auto ctx = std::make_shared<Context>(job, options);
  // Each worker holds its own reference, so the context stays alive even if this function returns
  // while a worker is still answering.
  for (unsigned i = 0; i < kWorkerThreads; ++i) job.workers->spawn([ctx] { worker_loop(ctx); });

  net::run_accept_loop(
      listener.get(),
      {.wait = options.timings.accept_wait,
       .stopped = [&] { return shutdown->requested(); },
       .on_accept =
           [&](net::Accepted conn) {
             // The entry takes the socket first, so the early return below closes it. Exempt
             // addresses keep the empty slot, whose release does nothing.
             Queued entry{std::move(conn.fd), {}, {}};
             if (!per_ip_exempt(conn.peer.ip())) {
               const std::string ip = conn.peer.ip().to_string();
               auto slot = ctx->slots.claim(ip);
               if (!slot) {
                 client_debug(fmt::format("{}: {} connections already in hand, closing", ip, kConnectionsPerClient));
                 return;  // `entry` closes it
               }
               entry.slot = std::move(*slot);
             }
             entry.accepted = ctx->clock->now_monotonic();
             ctx->queue.try_push(entry);  // a full queue: `entry` still holds it, closed here
           },
       .on_error =
           [&](const net::NetError& e) {
             types::log_event(types::LogLevel::Warn, kMobileTarget, fmt::format("mobile accept: {}", e.message));
             return shutdown->wait_timeout(options.timings.accept_wait);
           }});
  // Wakes idle workers, which would otherwise sit out their wait.
  ctx->queue.close();
}

}  // namespace quintaros::node::mobile
