/*
 * Keeps outbound connections up with one supervisor thread and one thread per dialled address. The
 * supervisor lists its targets under the node lock, claims each address in a shared in-flight set
 * and starts a DialWorker, which alternates between attempt() and failed() until it ends and its
 * claim is freed for a later pass. attempt() dials, shakes hands, records the peer in the node
 * state, registers the session under "out:" plus the address and stays in the message loop for the
 * life of the connection. The node lock is held only in short scopes, so dialling and the
 * handshake run without it.
 */
#include "node/peers/outbound.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "node/peers/dial_failure.h"
#include "node/peers/ibd.h"
#include "node/log_targets.h"
#include "node/peers/peer_link.h"
#include "node/peers/peer_loop.h"
#include "node/peers/session_pool.h"
#include "p2p/dial.h"
#include "p2p/peer_text.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

using net::NetError;
using std::chrono::milliseconds;

// Counts only confirmed or learned addresses that the list does not hold yet; seeds and configured
// peers are taken without a limit.
constexpr size_t kExtraPerPass = 6;
constexpr uint32_t kGiveUpAfter = 5;
// The most blocks one call of push() sends.
constexpr uint64_t kPushMax = 256;
// A configured peer that cannot be reached is told at WARN at most this often.
constexpr auto kUnreachableWarnEvery = std::chrono::minutes(1);


// What failed() tells run(). Retry comes back after the pause has been waited out, so run() dials
// again at once.
enum class Next { Retry, End };

// One object serves one address on one thread, so its counters and pause need no lock; only what
// it reaches through node_ is shared.
class DialWorker {
 public:
  // pause_ reads job_ rather than the parameter, which is already moved from by then. This relies
  // on job_ being declared before pause_.
  DialWorker(std::string addr, ThreadJob job)
      : addr_(std::move(addr)), job_(std::move(job)), pause_(job_.timings.retry_first) {}

  void run() {
    {
      NodeLock lock(*node_);
      const NodeInner& inner = node_->inner;
      const auto& seeds = inner.seeds();
      // Settled once, when the worker starts. A pinned address is dialled again however often it
      // fails, unless the failure is one that abandons the peer.
      pinned_ = std::find(seeds.begin(), seeds.end(), addr_) != seeds.end() ||
                std::find(inner.configured_peers.begin(), inner.configured_peers.end(), addr_) !=
                    inner.configured_peers.end();
    }
    while (!shutdown_->requested()) {
      {
        // Looked at before each dial, so an address removed during a pause is not dialled again.
        NodeLock lock(*node_);
        if (node_->inner.removed_peers.contains(addr_)) return;
      }
      // Success means a session that was up and that peer_io_loop ended without an error. A
      // session that ends with an error goes to failed() like a dial that never connected.
      auto ended = attempt();
      if (ended) {
        failures_ = 0;
        {
          NodeLock lock(*node_);
          node_->inner.last_dial_error.reset();
        }
        if (shutdown_->wait_timeout(job_.timings.retry_first)) return;
        // The wait above was the first step, so a failure right after it waits longer: with
        // retry_first r the pauses run r, 2r, then 4r, with retry_max as the cap from there on.
        pause_ = job_.timings.retry_first * 2;
        continue;
      }
      if (failed(ended.error()) == Next::End) return;
    }
  }

 private:
  // One connection from the dial to the end of its session, so the call blocks for as long as the
  // peer stays. The error is that of the first step that failed, or the one the message loop
  // returned.
  std::expected<void, NetError> attempt() {
    const Timings& timings = job_.timings;
    const types::Environment* env = job_.env;
    const auto proxy = socks_proxy(job_.proxy);
    if (env == nullptr) return std::unexpected(NetError::other("no environment"));
    // Under lockdown, and for an onion address, the proxy is the only road: its failure
    // is the dial's failure (otherwise the dial falls back to a direct connection).
    only_proxy_.reset();
    if (proxy && (p2p::privacy_lockdown_enabled(*env) || addr_.find(".onion") != std::string::npos))
      only_proxy_ = proxy->addr;
    ShutdownTracker tracker(shutdown_);
    auto dialed = p2p::connect_peer_via(addr_, static_cast<uint64_t>(timings.dial_timeout.count()),
                                        proxy ? &*proxy : nullptr, {*env, &tracker});
    if (!dialed) return std::unexpected(dialed.error());
    auto pending = std::move(dialed->pending);
    // The flag is shared by all dial workers of the node, so it tells how the latest successful
    // dial went, not how each session is connected.
    node_->inner.proxy_in_use->store(dialed->via_proxy);
    // Borrowed: used only while `dialed` still owns the socket, which moves into the stream
    // further down.
    const int fd = dialed->socket.get();
    if (auto r = net::set_nodelay(fd, true); !r) return r;
    if (auto r = net::set_read_timeout(fd, timings.session_read); !r) return r;
    if (auto r = net::set_write_timeout(fd, timings.session_write); !r) return r;

    p2p::LocalChain local;
    {
      // A snapshot for the handshake. The chain may grow meanwhile, so local.height below can lag
      // behind the stored chain.
      NodeLock lock(*node_);
      local = local_chain(node_->inner);
    }
    // The wording matters: failed() passes only the message text to read_dial_failure, so a
    // changed text can change how the failure is classed.
    if (is_self_connection(fd, local.listen_port)) return std::unexpected(NetError::other("self-dial"));
    p2p::PeerStream stream(std::move(dialed->socket));
    stream.reader.set_line_time_limit(timings.session_line);
    auto info_ok = p2p::handshake(stream, local);
    if (!info_ok) return std::unexpected(info_ok.error());
    const p2p::HandshakeInfo peer = *info_ok;

    {
      NodeLock lock(*node_);
      NodeInner& inner = node_->inner;
      // An archive peer is unpruned and starts at height 0. The erase is needed because the
      // address may have qualified in an earlier session; dialable_peers() puts the addresses in
      // this set first while the node is behind.
      if (peer.pruned || peer.first_height != 0) {
        inner.archive_peers.erase(addr_);
      } else {
        inner.archive_peers.insert(addr_);
      }
      inner.mark_confirmed(addr_);
      inner.note_reachable(addr_, inner.now());
    }

    // The session writes through a descriptor of its own while the stream reads, so each owner
    // closes its own without pulling the socket from under the other. The 3 keeps the copy off the
    // standard descriptors 0 to 2.
    const int dup = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::unexpected(NetError::from_errno(errno));
    net::OwnedFd writer(dup);
    const std::string key = "out:" + addr_;
    std::shared_ptr<SessionHandle> session;
    {
      NodeLock lock(*node_);
      NodeInner& inner = node_->inner;
      // Checked again under the lock that covers the insert. A removal during the dial or
      // handshake found no session to close, so it has to be noticed here; a later one finds the
      // session under its key.
      if (inner.removed_peers.contains(addr_)) return std::unexpected(NetError::other("peer removed"));
      inner.session_heights[key] = peer.height;
      session = inner.sessions->insert(key, std::move(writer), true, peer.compact);
    }
    // Undoes the registration however the function is left from here on. It stands after the
    // insert, so the earlier returns have nothing to undo.
    ScopeExit cleanup([&] {
      NodeLock lock(*node_);
      node_->inner.sessions->remove(key);
      node_->inner.session_heights.erase(key);
      node_->inner.drop_peer_claim(key);
    });
    (void)note_peer_claim(*node_, key, peer.height);
    pending.reset();
    log_info(fmt::format("outbound session {} height={}", addr_, peer.height));

    const uint64_t next = local.height + 1;
    if (peer.height >= next || peer.tip != local.tip.to_string()) {
      uint64_t from = 0;
      {
        NodeLock lock(*node_);
        from = next_ibd_request(node_->inner);
      }
      (void)send_get_blocks(*session, from);
    } else if (peer.height < local.height) {
      push(*session, peer.height);
    }
    return peer_io_loop(stream.reader, *session, job_, addr_, peer.height);
  }

  // Sends stored blocks page by page, up to kPushMax in all; a page that ends at height 300 is
  // followed by one from 301. It stops at an empty page, a failed read or a failed send, and the
  // caller goes on to the message loop in each case.
  void push(const SessionHandle& session, uint64_t start) {
    uint64_t pushed = 0;
    while (pushed < kPushMax) {
      consensus::StoredRange range;
      {
        NodeLock lock(*node_);
        // Only the range is taken under the lock; reading and sending come after it is released.
        // The page shrinks near the limit: with 200 blocks pushed, at most 56 more are asked for.
        range = node_->inner.chain.stored_range(start, std::min<uint64_t>(kPushMax - pushed, kBlockPage));
      }
      auto read = range.read();
      if (!read) {
        types::log_event(types::LogLevel::Error, kRuntimeTarget, fmt::format("push to {}: {}", addr_, read.error().to_string()));
        break;
      }
      const std::vector<consensus::Block> blocks = std::move(*read);
      if (blocks.empty()) break;
      start = blocks.back().header.height + 1;
      for (const auto& b : blocks) {
        if (!session.send_block(b)) {
          log_debug(fmt::format("push to {} ended after {} block(s)", addr_, pushed));
          return;
        }
        ++pushed;
      }
    }
    if (pushed > 0) log_info(fmt::format("pushed {} block(s) to {} on live session", pushed, addr_));
  }

  // Decides what follows a failed attempt and also does the waiting. A removed address ends first
  // and silently, then a failure that rules the peer out, then the count of failures in a row.
  Next failed(const NetError& e) {
    const std::string text = p2p::clean_error_text(e.message);
    const DialFailure failure = read_dial_failure(text);
    {
      NodeLock lock(*node_);
      NodeInner& inner = node_->inner;
      if (inner.removed_peers.contains(addr_)) return Next::End;
      if (!failure.self_dial) inner.last_dial_error = p2p::clean_error_text(fmt::format("{}: {}", addr_, text));
    }
    if (failure.abandons()) {
      // Only a failure that names the chain bars the address for the rest of the run. Others end
      // this worker alone, and a later supervisor pass may start a new one.
      if (failure.names_chain) {
        NodeLock lock(*node_);
        node_->inner.forget_incompatible(addr_);
      }
      log_info(fmt::format("outbound {} abandoned: {}", addr_, text));
      return Next::End;
    }
    if (failures_ < UINT32_MAX) ++failures_;
    // Only learned_peers forgets the address. One that is also in confirmed_peers can still be
    // listed by outbound_targets() on a later pass.
    if (failures_ >= kGiveUpAfter && !pinned_) {
      {
        NodeLock lock(*node_);
        node_->inner.learned_peers.erase(addr_);
      }
      log_debug(fmt::format("outbound {}: giving up after {} failures", addr_, failures_));
      return Next::End;
    }
    log_debug(fmt::format("outbound {}: {}", addr_, text));
    if (pinned_) warn_unreachable(text);
    // With retry_first r, a new worker on an unpinned address waits r, 2r, 4r and 8r after
    // failures 1 to 4, the later ones cut to retry_max; the fifth failure ends it. Shutdown cuts
    // the wait short.
    if (shutdown_->wait_timeout(pause_)) return Next::End;
    pause_ = std::min(pause_ * 2, job_.timings.retry_max);
    return Next::Retry;
  }

  // A peer the operator named keeps being dialled; its failure is told, not only at
  // DEBUG, but at most once a minute (with the failures since the last word).
  void warn_unreachable(const std::string& text) {
    const types::Clock* clock = job_.clock;
    if (clock == nullptr) return;
    // Includes the present failure. The first failure warns at once; if three more fall within the
    // minute, the next one after it reports 4 failures.
    ++unwarned_;
    const auto now = clock->now_monotonic();
    if (last_warn_ && now - *last_warn_ < kUnreachableWarnEvery) return;
    last_warn_ = now;
    const std::string road = only_proxy_ ? fmt::format(" through the proxy {}", *only_proxy_) : std::string();
    const std::string times = unwarned_ > 1 ? fmt::format(" ({} failures since the last warning)", unwarned_) : "";
    log_warn(fmt::format("cannot reach peer {}{}: {}{}", addr_, road, text, times));
    unwarned_ = 0;
  }

  std::string addr_;
  ThreadJob job_;
  // This reference and the next point into the object's own job_, so job_ must be declared before
  // them, and a copied worker would still refer to the job_ of its source.
  const NodeRef& node_ = job_.node;
  const std::shared_ptr<Shutdown>& shutdown_ = job_.shutdown;
  std::optional<std::string> only_proxy_;  // the proxy, when the last dial could go through it alone
  std::optional<types::Clock::Instant> last_warn_;
  uint64_t unwarned_ = 0;
  bool pinned_ = false;
  uint32_t failures_ = 0;
  milliseconds pause_;
};

}  // namespace

// `add` tells whether the address was new, so a confirmed peer that is also a seed uses up no
// extra place. Confirmed peers go first: with 4 new confirmed and 10 new learned ones, 4 and 2 are
// taken. Removed addresses are not filtered here; DialWorker::run() turns them away.
std::vector<std::string> outbound_targets(const NodeInner& inner) {
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (std::find(out.begin(), out.end(), a) != out.end()) return false;
    out.push_back(a);
    return true;
  };
  for (const auto& a : inner.seeds()) add(a);
  for (const auto& a : inner.configured_peers) add(a);
  size_t extra = 0;
  for (const auto* set : {&inner.confirmed_peers, &inner.learned_peers}) {
    for (const auto& a : *set) {
      if (extra == kExtraPerPass) break;
      if (add(a)) ++extra;
    }
  }
  return out;
}

void spawn_outbound_supervisor(const ThreadJob& job) {
  job.workers->spawn([job] {
    const NodeRef& node = job.node;
    const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
    const std::shared_ptr<Workers>& workers = job.workers;
    // Shared, because dial workers may still be running when the supervisor returns at shutdown.
    auto in_flight = std::make_shared<InFlight>();
    while (!shutdown->requested()) {
      std::vector<std::string> targets;
      {
        NodeLock lock(*node);
        targets = outbound_targets(node->inner);
      }
      for (const auto& t : targets) {
        {
          std::lock_guard lock(in_flight->lock);
          // Claimed before the thread starts, so the next pass cannot start a second worker for
          // the same address.
          if (!in_flight->addrs.insert(t).second) continue;
        }
        const bool started = workers->spawn([t, job, in_flight] {
          ScopeExit done([&] {
            std::lock_guard lock(in_flight->lock);
            in_flight->addrs.erase(t);
          });
          DialWorker(t, job).run();
        });
        // The worker's own cleanup never ran, so the claim is freed here; left in place, it would
        // keep the address from being dialled for the rest of the run.
        if (!started) {
          std::lock_guard lock(in_flight->lock);
          in_flight->addrs.erase(t);
        }
      }
      if (shutdown->wait_timeout(job.timings.supervisor_period)) return;
    }
  });
}

}  // namespace quintaros::node
