/*
 * Opens the node's peer side in two steps: bind_p2p_address takes the port early, and
 * spawn_p2p_plane later starts the threads that use it. listen_loop makes the bound socket listen
 * and checks each accepted connection against three limits before handing it to a thread that runs
 * handle_peer. The counters behind two of the limits are shared with those threads and go down as
 * they end. Beside it, status_ticker queries the live sessions at intervals, and the outbound
 * supervisor, the fluff loop and, if asked for, the miner run on the same workers.
 */
#include "node/peers/p2p_plane.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

#include <map>

#include "node/peers/inbound_session.h"
#include "node/log_targets.h"
#include "node/miner.h"
#include "node/peers/outbound.h"
#include "node/peers/session_pool.h"
#include "node/peers/tx_relay.h"
#include "net/listener.h"
#include "p2p/peer_text.h"
#include "p2p/socks.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

using net::NetError;

// Compared with the whole session table, outbound sessions included, whereas kThreadCap counts
// only the threads of accepted connections.
constexpr size_t kSessionCap = 160;
constexpr int kThreadCap = 160;
constexpr int kPerIp = 4;
constexpr int kBacklog = 128;

// Open inbound connections by IP text. Whenever the lock is free, each count lies between 1 and
// kPerIp, because the last release erases the entry.
struct PerIp {
  std::mutex lock;
  std::map<std::string, int> counts;
};

// Lowers an IP's count when a session thread ends.
class ReleaseIp {
 public:
  ReleaseIp(std::shared_ptr<PerIp> map, std::optional<std::string> ip) : map_(std::move(map)), ip_(std::move(ip)) {}
  // The source must release nothing, or one connection would be counted down twice. A moved-from
  // optional still holds a value, hence the reset.
  ReleaseIp(ReleaseIp&& o) noexcept : map_(std::move(o.map_)), ip_(std::move(o.ip_)) { o.ip_.reset(); }
  ReleaseIp(const ReleaseIp&) = delete;
  ~ReleaseIp() {
    // No IP means an exempt address, which was never counted.
    if (!ip_ || !map_) return;
    std::lock_guard lock(map_->lock);
    auto it = map_->counts.find(*ip_);
    if (it == map_->counts.end()) return;
    if (it->second <= 1) {
      map_->counts.erase(it);
    } else {
      --it->second;
    }
  }

 private:
  std::shared_ptr<PerIp> map_;
  std::optional<std::string> ip_;
};

void listen_loop(net::OwnedFd listener, const std::string& listen, const ThreadJob& job) {
  const NodeRef& node = job.node;
  const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
  const std::shared_ptr<Workers>& workers = job.workers;
  if (::listen(listener.get(), kBacklog) != 0) {
    types::log_event(types::LogLevel::Error, kRuntimeTarget, fmt::format("p2p listen {}: {}", listen, NetError::from_errno(errno)));
    return;
  }
  // The bound address, so that a port 0 in the configuration shows the one taken.
  const auto bound = net::local_addr(listener.get());
  types::log_event(types::LogLevel::Info, kRuntimeTarget, fmt::format("p2p listening on {}", bound ? bound->to_string() : listen));
  // Both counters are shared, because session threads can outlive this loop and still have to
  // lower them.
  auto in_hand = std::make_shared<std::atomic<int>>(0);
  auto per_ip = std::make_shared<PerIp>();
  const std::chrono::milliseconds wait = job.timings.p2p_accept_wait;
  auto on_accept = [&](net::Accepted conn) {
    size_t live = 0;
    {
      NodeLock lock(*node);
      live = node->inner.sessions->len();
    }
    if (live >= kSessionCap) {
      types::log_event(types::LogLevel::Debug, kRuntimeTarget, "session burst full, dropping connection");
      return;
    }
    const std::string addr = conn.peer.to_string();
    int held = in_hand->load();
    bool raised = false;
    // Takes a place only below the cap: at 159 the exchange makes it 160, at 160 the loop ends
    // with `raised` false. A failed exchange reloads `held`, so the cap is tested again on the
    // fresh value while session threads lower the count.
    while (held < kThreadCap && !(raised = in_hand->compare_exchange_weak(held, held + 1))) {
    }
    if (!raised) return;
    std::optional<std::string> ip;
    if (!per_ip_exempt(conn.peer.ip())) {
      ip = conn.peer.ip().to_string();
      std::lock_guard lock(per_ip->lock);
      int& count = per_ip->counts[*ip];
      // The fourth connection finds 3 and is let in, the fifth finds 4 and is dropped. No thread
      // will run for it, so the place taken in in_hand is given back here.
      if (count >= kPerIp) {
        types::log_event(types::LogLevel::Debug, kRuntimeTarget, fmt::format("{}: {} connections already open, dropping", *ip, kPerIp));
        in_hand->fetch_sub(1);
        return;
      }
      ++count;
    }
    // From here the guard owns the IP's count. It moves into the thread's closure and lowers the
    // count when that closure is destroyed.
    ReleaseIp release(per_ip, std::move(ip));
    workers->spawn([fd = std::move(conn.fd), addr, release = std::move(release), in_hand, job]() mutable {
      if (!job.shutdown->requested()) {
        auto served = handle_peer(std::move(fd), addr, job);
        if (!served)
          types::log_event(types::LogLevel::Debug, kRuntimeTarget,
                    fmt::format("peer {}: {}", addr, p2p::clean_error_text(served.error().message)));
      } else {
        net::shutdown_both(fd.get());
      }
      in_hand->fetch_sub(1);
    });
  };
  net::run_accept_loop(listener.get(), {.wait = wait,
                                        .stopped = [&] { return shutdown->requested(); },
                                        .on_accept = on_accept,
                                        .on_error = [&](const NetError& e) {
                                          // The wait keeps a lasting accept error, such as running
                                          // out of descriptors, from spinning the loop and
                                          // flooding the log.
                                          types::log_event(types::LogLevel::Warn, kRuntimeTarget, fmt::format("p2p accept: {}", e));
                                          return shutdown->wait_timeout(wait);
                                        }});
}

// The first round comes after ticker_fast, the later ones ticker_slow apart. A failed send is only
// logged, and the round goes on with the next session.
void status_ticker(ThreadJob job) {
  const NodeRef& node = job.node;
  const Timings& timings = job.timings;
  const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
  if (shutdown->wait_timeout(timings.ticker_fast)) return;
  for (;;) {
    std::vector<std::shared_ptr<SessionHandle>> sessions;
    {
      NodeLock lock(*node);
      // Copied so that the sends happen without the lock; the shared pointers keep a session valid
      // if it leaves the table meanwhile.
      sessions = node->inner.sessions->all();
    }
    for (const auto& s : sessions) {
      if (auto sent = s->send(p2p::PeerMsg{p2p::GetStatus{}}); !sent)
        types::log_event(types::LogLevel::Debug, kRuntimeTarget, fmt::format("status tick {}: {}", s->key(), sent.error()));
    }
    if (shutdown->wait_timeout(timings.ticker_slow)) return;
  }
}

}  // namespace

std::expected<net::OwnedFd, NodeError> bind_p2p_address(const std::string& listen) {
  // Bound only: the plane listens once it runs, so no peer is accepted before then.
  net::BindOptions bound_only;
  bound_only.listen = false;
  auto bind_text = [&]() -> std::expected<net::OwnedFd, NetError> {
    // A literal address needs no lookup, and its bind failure is final. Only text that does not
    // parse as one is split into host and port and resolved.
    if (auto addr = net::SocketAddr::parse(listen)) return net::bind_socket(*addr, bound_only);
    auto hp = p2p::socks::split_host_port(listen);
    if (!hp) return std::unexpected(hp.error());
    auto addrs = net::resolve(hp->first, hp->second);
    if (!addrs) return std::unexpected(addrs.error());
    return net::bind_first(*addrs, bound_only,
                           NetError::of(NetError::Kind::NotFound, fmt::format("{} resolves to no address", listen)));
  };
  auto bound = bind_text();
  if (!bound) return std::unexpected(NodeError::config(msg::listen_failure("P2P", listen, bound.error().message, "--listen")));
  return std::move(*bound);
}

bool per_ip_exempt(const net::IpAddr& ip) {
  // IPv4 loopback is the whole 127 block, IPv6 loopback a single address. Connections forwarded by
  // a program on this machine all show a loopback address, so counting them would let four peers
  // use up the limit for the rest.
  if (!ip.v6) return ip.bytes[0] == 127;
  static const auto loopback = *net::IpAddr::parse("::1");
  return ip == loopback;
}

void spawn_p2p_plane(const ThreadJob& job, net::OwnedFd listener, std::string listen, bool mine) {
  const auto& workers = job.workers;
  // The closure is mutable so that the listener it owns can be moved on into listen_loop.
  workers->spawn([listener = std::move(listener), listen, job]() mutable { listen_loop(std::move(listener), listen, job); });
  spawn_outbound_supervisor(job);
  workers->spawn([job] { status_ticker(job); });
  workers->spawn([job] { dandelion_fluff_loop(job); });
  if (mine) workers->spawn([job] { mining_loop(job); });
}

}  // namespace quintaros::node
