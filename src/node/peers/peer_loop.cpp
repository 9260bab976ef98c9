#include "node/peers/peer_loop.h"

#include <fmt/format.h>

#include <chrono>

#include "consensus/params.h"
#include "crypto/pow.h"
#include "node/block_texts.h"
#include "node/admission.h"
#include "node/peers/ibd.h"
#include "node/log_targets.h"
#include "node/peers/peer_link.h"
#include "node/peers/reorg_fetch.h"
#include "node/peers/side_branches.h"
#include "node/peers/tx_relay.h"
#include "p2p/codec.h"
#include "p2p/messages.h"
#include "types/log.h"
#include "types/processors.h"

namespace quintaros::node {

namespace {

using net::NetError;
using net::NetResult;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBadPowTolerated = 7;
// Claims above our tip that a session makes after its last one went unserved; the next
// one ends it.
constexpr uint32_t kUnservedClaimsTolerated = 7;
// Blocks with a valid proof of work that change nothing (already known, or refused and
// not heavier): a burst, refilled at a steady rate. Relays of blocks we already have
// come at most once per new block per session; a flood of replays is cut short.
constexpr double kUselessBlocksMax = 512.0;
constexpr double kUselessBlocksPerSecond = 1.0;
constexpr double kTxTokensMax = 4096.0;
constexpr double kTxRefillPerSecond = 512.0;
constexpr uint64_t kCaughtUpMargin = 8;
constexpr size_t kBlocksEstimateLimit = 4 * 1024 * 1024;


uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct LoopState {
  uint64_t peer_height;
  Clock::time_point started = Clock::now();
  double tx_tokens = kTxTokensMax;
  Clock::time_point tx_refill_at = Clock::now();
  uint32_t bad_pow_blocks = 0;
  uint32_t unserved_claims = 0;
  double useless_tokens = kUselessBlocksMax;
  Clock::time_point useless_refill_at = Clock::now();
};

class Loop {
 public:
  Loop(const SessionHandle& s, const ThreadJob& job, const std::string& addr, uint64_t h)
      : session_(s), job_(job), addr_(addr), state_{h} {}

  // Waits for the page being applied, so that what comes next sees it applied.
  NetResult settle_pages() { return pages_.settle(); }

  NetResult run(net::LineReader& reader) {
    for (;;) {
      if (shutdown_->requested()) return {};
      if (!session_.outbound() && caught_up_for_long()) return finish_introduction();
      // A page is megabytes of text: its blocks are read on every processor.
      auto msg = p2p::read_msg(reader, std::nullopt, types::processor_count());
      if (!msg) {
        if (msg.error().kind != NetError::Kind::TimedOut) return std::unexpected(msg.error());
        if (shutdown_->requested()) return {};
        const uint64_t nonce = now();
        if (auto sent = session_.send(p2p::PeerMsg{p2p::Ping{nonce}}); !sent) return sent;
        continue;
      }
      if (auto handled = dispatch(std::move(*msg)); !handled) return handled;
    }
  }

 private:
  uint64_t now() const { return job_.clock->now_unix(); }

  bool caught_up_for_long() {
    if (Clock::now() - state_.started < job_.timings.introduction_grace) return false;
    NodeLock lock(*node_);
    const NodeInner& inner = node_->inner;
    if (inner.chain.headers().empty() && inner.chain.blocks().empty()) return true;
    return sat_add(state_.peer_height, kCaughtUpMargin) >= inner.tip_height_or_zero();
  }

  // Built under the lock, written after it is released.
  NetResult finish_introduction() {
    p2p::Peers peers;
    {
      NodeLock lock(*node_);
      peers.addrs = node_->inner.publishable_peers();
    }
    (void)session_.send(p2p::PeerMsg{std::move(peers)});
    log_info(fmt::format("introduced {} \u2014 hanging up, they have the tip", addr_));
    return {};
  }

  NetResult dispatch(p2p::PeerMsg msg) {
    if (!msg.get_if<p2p::Blocks>()) {
      if (auto applied = settle_pages(); !applied) return applied;
    }
    return std::visit(
        [&](auto& m) -> NetResult {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, p2p::GetPeers>) {
            p2p::Peers peers;
            {
              NodeLock lock(*node_);
              peers.addrs = node_->inner.publishable_peers();
            }
            return session_.send(p2p::PeerMsg{std::move(peers)});
          } else if constexpr (std::is_same_v<M, p2p::Peers>) {
            learn(m.addrs);
            return {};
          } else if constexpr (std::is_same_v<M, p2p::Ping>) {
            return session_.send(p2p::PeerMsg{p2p::Pong{m.nonce}});
          } else if constexpr (std::is_same_v<M, p2p::GetBlocks>) {
            auto line = blocks_answer_line(*node_, m.from_height, m.limit, session_.compact());
            if (!line) return std::unexpected(line.error());
            return session_.send_line(*line);
          } else if constexpr (std::is_same_v<M, p2p::Blocks>) {
            return ibd_page_step(job_, session_, addr_, state_.peer_height, std::move(m.blocks), &pages_);
          } else if constexpr (std::is_same_v<M, p2p::InvBlock>) {
            return inv_block(m.height);
          } else if constexpr (std::is_same_v<M, p2p::BlockMsg>) {
            return block(std::move(m.block));
          } else if constexpr (std::is_same_v<M, p2p::TxMsg>) {
            tx(m.tx);
            return {};
          } else if constexpr (std::is_same_v<M, p2p::GetStatus>) {
            return status_answer();
          } else if constexpr (std::is_same_v<M, p2p::Status>) {
            return status(m);
          } else {
            return {};
          }
        },
        msg.body);
  }

  void learn(const std::vector<std::string>& addrs) {
    NodeLock lock(*node_);
    learn_offered_peers(node_->inner, addrs);
  }

  NetResult inv_block(uint64_t height) {
    state_.peer_height = std::max(state_.peer_height, height);
    const ClaimNote claim = note_peer_claim(*node_, session_.key(), state_.peer_height);
    if (auto judged = judge_claim(claim); !judged) return judged;
    NodeLock lock(*node_);
    if (height < node_->inner.chain.next_height()) return {};
    // A session that did not serve its last claim is not asked for pages again.
    if (!claim.credited) return {};
    const uint64_t from = next_ibd_request(node_->inner);
    lock.unlock();
    return send_get_blocks(session_, from);
  }

  NetResult block(consensus::Block block) {
    const types::NetworkId network = job_.network;
    bool candidate = false;
    bool known = false;
    const auto hash = block.hash();
    {
      NodeLock lock(*node_);
      const auto& chain = node_->inner.chain;
      candidate = block.header.height == chain.next_height() && block.header.prev_hash == chain.tip_hash() &&
                  block.header.difficulty == chain.next_difficulty();
      known = chain.hash_at(block.header.height) == hash || node_->inner.orphan_blocks.contains(hash);
    }
    // A block we hold already changes nothing: no proof-of-work check for it.
    if (known) return useless_block();
    const auto params = consensus::pow_params(network);
    std::optional<consensus::PowVerdict> verdict;
    if (candidate) {
      crypto::pow::PowHasher hasher(params);
      verdict = consensus::compute_verdict(hasher, block);
      if (verdict->verdict == consensus::PowVerdict::Verdict::Invalid) return bad_pow(block.header.height, true);
    }
    const uint64_t height = block.header.height;
    NodeLock lock(*node_);
    NodeInner& inner = node_->inner;
    const uint64_t t = inner.now();
    auto applied = inner.chain.apply_block_inner(block, t, verdict);
    if (applied) {
      inner.adopt_tip(TipChange{.applied = std::span(&block, 1),
                                .served_by = session_.key(),
                                .expire_pool_at = t,
                                .clear_orphans = true,
                                .note = fmt::format("accepted block {} from {}", height, addr_),
                                .announce = &block});
      return {};
    }
    log_debug(fmt::format("block {} rejected: {}", height, applied.error().to_string()));
    lock.unlock();
    if (!verdict && !block.pow_is_valid(params)) return bad_pow(height, false);
    if (verdict) return useless_block();  // a valid proof of work on a block we refuse
    lock.lock();
    // Returns with the lock released; it logs what it did.
    switch (consider_branch(*node_, lock, std::move(block), addr_).result) {
      case BranchResult::UnknownParent:
      case BranchResult::BeyondUndo:
      case BranchResult::NotHeavier:
      case BranchResult::NotAdopted: return useless_block();
      default: return {};
    }
  }

  NetResult useless_block() {
    const auto at = Clock::now();
    const double elapsed = std::chrono::duration<double>(at - state_.useless_refill_at).count();
    state_.useless_tokens = std::min(state_.useless_tokens + kUselessBlocksPerSecond * elapsed, kUselessBlocksMax);
    state_.useless_refill_at = at;
    if (state_.useless_tokens < 1.0)
      return std::unexpected(NetError::invalid_data("peer keeps sending blocks that change nothing"));
    state_.useless_tokens -= 1.0;
    return {};
  }

  // A claim above our tip after an unserved one counts against the session, unless the
  // node is stalled on a fork (the peer may be on the branch we cannot follow).
  NetResult judge_claim(const ClaimNote& claim) {
    if (!claim.unserved) return {};
    {
      NodeLock lock(*node_);
      if (node_->inner.fork_stall_holds(node_->inner.now())) return {};
    }
    if (++state_.unserved_claims > kUnservedClaimsTolerated)
      return std::unexpected(NetError::invalid_data("peer claims heights it does not serve"));
    return {};
  }

  NetResult bad_pow(uint64_t height, bool candidate) {
    if (candidate) log_debug(fmt::format("{}: block {} has invalid proof of work", addr_, height));
    if (++state_.bad_pow_blocks > kBadPowTolerated)
      return std::unexpected(NetError::invalid_data("peer keeps sending blocks with invalid proof of work"));
    return {};
  }

  // Admitted without the lock, checked again and pooled under it; relayed after it.
  void tx(const ledger::tx::Transaction& t) {
    const double cost = std::max<size_t>(1, t.inputs.size() + t.outputs.size() + t.kernels.size());
    const auto at = Clock::now();
    const double elapsed = std::chrono::duration<double>(at - state_.tx_refill_at).count();
    state_.tx_tokens = std::min(state_.tx_tokens + kTxRefillPerSecond * elapsed, kTxTokensMax);
    state_.tx_refill_at = at;
    if (state_.tx_tokens < cost) {
      log_debug(fmt::format("{}: transaction verification budget spent; tx ignored", addr_));
      return;
    }
    state_.tx_tokens -= cost;
    auto admitted = admit_and_insert(*node_, t, TxOrigin{.session = session_.key()});
    // Logged are the refusals of the transaction itself, not a conflict or a full pool.
    if (!admitted && admitted.error().kind != AdmitErrorKind::Conflict && admitted.error().kind != AdmitErrorKind::PoolFull)
      log_debug(fmt::format("reject tx: {}", admitted.error().text));
  }

  NetResult status_answer() {
    p2p::Status s;
    {
      NodeLock lock(*node_);
      const NodeInner& inner = node_->inner;
      s.height = inner.tip_height_or_zero();
      s.tip = inner.chain.tip_hash().to_string();
      s.bits = static_cast<uint32_t>(inner.chain.next_difficulty());
      s.peers = inner.sessions->len();
      s.mempool = inner.mempool.size();
    }
    return session_.send(p2p::PeerMsg{std::move(s)});
  }

  NetResult status(const p2p::Status& s) {
    const ClaimNote claim = note_peer_claim(*node_, session_.key(), s.height);
    if (auto judged = judge_claim(claim); !judged) return judged;
    state_.peer_height = s.height;
    NodeLock lock(*node_);
    NodeInner& inner = node_->inner;
    inner.session_heights[session_.key()] = s.height;
    if (s.height <= inner.tip_height_or_zero()) {
      // A peer whose tip is one of our blocks, or that holds none yet, is only behind
      // (a downloader, say): it pages from us, and there is no branch of its own to fetch.
      const auto ours = inner.chain.hash_at(s.height);
      const bool empty = s.height == 0 && s.tip == inner.chain.genesis_hash().to_string();
      const bool other_tip = !empty && (!ours || s.tip != ours->to_string());
      lock.unlock();
      if (session_.outbound() && other_tip) kick_reorg_fetch(job_, session_);
      return {};
    }
    if (!claim.credited) return {};
    const uint64_t from = next_ibd_request(inner);
    lock.unlock();
    return send_get_blocks(session_, from);
  }

  const SessionHandle& session_;
  const ThreadJob& job_;
  const NodeRef& node_ = job_.node;
  const std::shared_ptr<Shutdown>& shutdown_ = job_.shutdown;
  const std::string& addr_;
  LoopState state_;
  // Last: its page's apply ends before the rest of the loop goes.
  PagePipeline pages_;
};

}  // namespace

std::expected<std::string, NetError> blocks_answer_line(NodeState& node, uint64_t from, uint64_t limit, bool compact) {
  PageTexts page(node.texts, compact ? BlockForm::PeerCompact : BlockForm::Peer,
                 PageRule{std::min<uint64_t>(limit, kBlockPage), kBlocksEstimateLimit, &page_estimate});
  {
    NodeLock lock(node);
    page.take(node.inner.chain, from);
  }
  // Older bodies come from the chain file, read without the lock; one that cannot be
  // read ends the page before it.
  auto got = page.finish();
  if (got.error) types::log_event(types::LogLevel::Error, kRuntimeTarget, fmt::format("blocks for a peer: {}", got.error->to_string()));
  const auto texts = std::move(got.texts);
  std::vector<p2p::WrittenBlock> blocks;
  blocks.reserve(texts.size());
  for (const auto& t : texts) blocks.push_back({t->text, compact ? t->plain_bytes : t->text.size()});
  auto line_of = [&](size_t count) {
    return p2p::encode_blocks_line(std::span<const p2p::WrittenBlock>(blocks.data(), count), compact);
  };
  if (auto whole = line_of(blocks.size()); whole) return whole;
  size_t low = 0, high = blocks.size();
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    if (line_of(mid)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  if (low == 0) return std::unexpected(NetError::invalid_data("single block exceeds the P2P message limit"));
  return line_of(low);
}

NetResult peer_io_loop(net::LineReader& reader, const SessionHandle& session, const ThreadJob& job,
                       const std::string& peer_addr, uint64_t hello_height) {
  Loop loop(session, job, peer_addr, hello_height);
  auto ended = loop.run(reader);
  auto applied = loop.settle_pages();
  return ended ? applied : ended;
}

}  // namespace quintaros::node
