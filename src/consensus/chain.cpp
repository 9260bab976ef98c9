#include "consensus/chain.h"

#include <algorithm>

#include "consensus/detail/crypto_ahead.h"
#include "consensus/difficulty.h"
#include "consensus/genesis.h"
#include "ledger/fees.h"
#include "ledger/root_follower.h"
#include "types/fatal.h"

namespace quintaros::consensus {

namespace {
// Blocks a replay's applier may run ahead of its root fold: enough to ride out a slow
// fold. Roots are settled every page, so a failed one takes back at most a page of
// blocks, which the undo records hold.
constexpr size_t kRootsBehind = 64;
static_assert(kPageSize <= kMaxUndoRecords);
}  // namespace

Chain::Chain(types::NetworkId network, types::Hash256 genesis, PinTable pins)
    : network_(network),
      genesis_hash_(genesis),
      pins_(std::move(pins)),
      ledger_(ledger::LedgerState::for_network(network)) {}

std::expected<Chain, ConsensusError> Chain::new_fair(types::NetworkId network) {
  return new_fair(network, compiled_pins(network));
}

std::expected<Chain, ConsensusError> Chain::new_fair(types::NetworkId network, PinTable pins) {
  const types::GenesisConfig config = genesis_config(network);
  if (auto ok = check_genesis(config); !ok) return std::unexpected(ok.error());
  return Chain(network, consensus::genesis_hash(config), std::move(pins));
}

std::optional<uint64_t> Chain::tip_height() const {
  if (!headers_.empty()) return headers_.back().height;
  if (!blocks_.empty()) return blocks_.back().header.height;
  return std::nullopt;
}

uint64_t Chain::next_height() const {
  const auto tip = tip_height();
  if (!tip) return base_height_;
  return *tip == UINT64_MAX ? *tip : *tip + 1;
}

uint64_t Chain::block_count() const {
  if (!headers_.empty()) return headers_.size();
  return blocks_.size() + window_base();
}

uint64_t Chain::tip_time() const {
  if (!headers_.empty()) return headers_.back().timestamp;
  if (!blocks_.empty()) return blocks_.back().header.timestamp_unix;
  return 0;
}

u128 Chain::undo_work_back(size_t n) const {
  u128 sum = 0;
  for (size_t i = 0; i < n && i < undo_.size(); ++i) sum += undo_[undo_.size() - 1 - i].work;
  return sum;
}

types::Hash256 Chain::tip_hash() const {
  if (!headers_.empty()) return headers_.back().hash;
  if (!blocks_.empty()) return blocks_.back().hash();
  return genesis_hash_;
}

std::optional<types::Hash256> Chain::hash_at(uint64_t height) const {
  if (height < headers_.size() && headers_[height].height == height) return headers_[height].hash;
  if (height >= window_base() && height - window_base() < blocks_.size()) {
    return blocks_[height - window_base()].hash();
  }
  return std::nullopt;
}

std::vector<Block> Chain::blocks_from(uint64_t start, uint64_t count) const {
  std::vector<Block> out;
  if (count == 0 || start < window_base() || start - window_base() >= blocks_.size()) return out;
  const uint64_t first = start - window_base();
  const uint64_t n = std::min<uint64_t>(count, blocks_.size() - first);
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(blocks_[first + i]);
  return out;
}

uint64_t Chain::next_difficulty() const { return consensus::next_difficulty(headers_, network_); }

std::optional<uint64_t> Chain::median_time_past() const { return consensus::median_time_past(headers_); }

std::expected<void, ConsensusError> Chain::apply_block_inner(Block block, uint64_t now,
                                                             std::optional<PowVerdict> cached,
                                                             const ledger::BodyCryptoVerdict* ahead) {
  return apply_following(std::move(block), now, std::move(cached), ahead, nullptr);
}

std::expected<void, ConsensusError> Chain::apply_following(Block block, uint64_t now,
                                                           std::optional<PowVerdict> cached,
                                                           const ledger::BodyCryptoVerdict* ahead,
                                                           ledger::utxo::RootFollower* roots) {
  // (1) Below the binding fork the binding fields mean nothing; the stored block is the
  // stripped one, so its body root is the plain one.
  if (block.header.height < binding_fork_height()) strip_binding_fields(block.body);
  return apply_checked(std::move(block), now, std::move(cached), ahead, roots);
}

std::expected<void, ConsensusError> Chain::apply_checked(Block block, uint64_t now,
                                                         std::optional<PowVerdict> cached,
                                                         const ledger::BodyCryptoVerdict* ahead,
                                                         ledger::utxo::RootFollower* roots) {
  const BlockHeader& hdr = block.header;
  const uint64_t h = hdr.height;
  // (2) - (4): shape of the block itself.
  if (hdr.version != kProtocolVersion) return std::unexpected(ConsensusError::bad_version(hdr.version, kProtocolVersion));
  if (block.body.outputs.empty() || block.body.kernels.empty()) return std::unexpected(ConsensusError::bad_tx_count());
  if (!ledger::within_limits(block.body, limits_at(network_, h))) {
    return std::unexpected(ConsensusError::ledger(ledger::LedgerErrorKind::SizeLimits));
  }
  // (5) - (7): where it stands.
  if (h != next_height()) return std::unexpected(ConsensusError::bad_height());
  if (hdr.prev_hash != tip_hash()) return std::unexpected(ConsensusError::bad_prev());
  const types::Hash256 hash = hdr.hash();
  if (auto pinned = pinned_hash(pins_, h); pinned && *pinned != hash) {
    return std::unexpected(ConsensusError::pinned_mismatch(h, hash, *pinned));
  }
  // (8) - (10): time and difficulty.
  const uint64_t latest = now > UINT64_MAX - kFutureTimestampTolerance ? UINT64_MAX : now + kFutureTimestampTolerance;
  if (hdr.timestamp_unix > latest) return std::unexpected(ConsensusError::future_timestamp());
  if (auto mtp = median_time_past(); mtp && hdr.timestamp_unix <= *mtp) {
    return std::unexpected(ConsensusError::stale_timestamp());
  }
  const uint64_t want_difficulty = next_difficulty();
  if (hdr.difficulty != want_difficulty) {
    return std::unexpected(ConsensusError::bad_difficulty(hdr.difficulty, want_difficulty));
  }
  // (11) Proof of work: a verdict made for exactly this block and these parameters, or
  // the hash itself.
  const crypto::pow::PowParams pow = pow_params(network_);
  bool pow_ok;
  if (cached && cached->applies_to(hdr, pow)) {
    pow_ok = cached->verdict == PowVerdict::Verdict::Valid;
  } else {
    pow_ok = block.pow_is_valid(pow);
  }
  if (!pow_ok) return std::unexpected(ConsensusError::insufficient_pow());
  // (12) - (13): reward and body root.
  const uint64_t s = subsidy(h);
  if (hdr.reward_darks != expected_reward(s, ledger::fee_sum_wrapping(block.body.kernels))) return std::unexpected(ConsensusError::bad_reward());
  if (block.body.hash() != hdr.body_root) return std::unexpected(ConsensusError::bad_tx_root());
  // (14) The ledger rules.
  auto undo = ledger_.capture_undo(block.body);
  if (!undo) return std::unexpected(ConsensusError::ledger(undo.error()));
  const bool state_only = assume_valid_ && highest_pin(pins_) && h <= *highest_pin(pins_);
  auto applied = state_only ? ledger_.apply_block_state_only(block.body, h, s)
                            : ledger_.apply_block(block.body, h, s, types::as_bytes(params_for(network_).network_tag),
                                                  ahead ? 1 : root_workers_, ahead);
  if (!applied) return std::unexpected(ConsensusError::ledger(applied.error()));
  // (15) - (16): the header's commitments to the state after the block. The block of the
  // last template (same parent, height and body) brings that template's fold along.
  if (auto held = std::move(template_fold_.held);
      held && held->prev_hash == hdr.prev_hash && held->height == h && held->body_root == hdr.body_root) {
    ledger_.utxos.adopt_fold(std::move(held->fold));
  }
  if (roots) {
    roots->push(ledger_.utxos, *undo, hdr.utxo_root);
  } else if (ledger_.utxo_root(root_workers_).bytes != hdr.utxo_root) {
    ledger_.rewind(*undo);
    return std::unexpected(ConsensusError::bad_utxo_root());
  }
  if (ledger_.kernel_acc.kernel_sum != hdr.kernel_sum) {
    ledger_.rewind(*undo);
    return std::unexpected(ConsensusError::bad_kernel_sum());
  }
  // (17) Append.
  const u128 work = block_work(hdr.difficulty);
  total_work_ += work;
  headers_.push_back(CompactHeader{hash, hdr.prev_hash, h, hdr.timestamp_unix, hdr.difficulty});
  blocks_.push_back(std::move(block));
  undo_.push_back(UndoRecord{std::move(*undo), work});
  if (undo_.size() > kMaxUndoRecords) undo_.pop_front();
  evict_archived();
  return {};
}

std::expected<size_t, ConsensusError> Chain::ingest_run(
    std::vector<Block>& blocks, const std::vector<PowVerdict>& pow, uint64_t now,
    const std::function<const ledger::BodyCryptoVerdict*(size_t)>& body, const std::function<void(size_t)>& done) {
  // With root workers and a set small enough to copy per run, the roots are folded behind
  // the applier, several blocks at once, and settled at the run's end: one block's fold of
  // a small set gains little from more threads. The blocks after a wrong root are taken
  // back, so the outcome is that of checking each root in turn.
  std::optional<ledger::utxo::RootFollower> roots;
  if (root_workers_ > 1 && blocks.size() > 1 && ledger_.utxos.size() < ledger::utxo::RootFollower::kOneCopyFrom) {
    roots.emplace(ledger_.utxos, root_workers_, kRootsBehind);
  }
  size_t applied = 0;
  std::optional<ConsensusError> failed;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].header.height != next_height() || blocks[i].header.prev_hash != tip_hash()) break;
    std::optional<PowVerdict> v;
    if (i < pow.size()) v = pow[i];
    auto r = apply_following(std::move(blocks[i]), now, v, body(i), roots ? &*roots : nullptr);
    if (!r) {
      failed = std::move(r.error());
      break;
    }
    done(i);
    ++applied;
  }
  if (roots) {
    if (const auto bad = roots->settle()) {
      for (size_t n = applied; n > *bad; --n) rewind_tip();
      applied = *bad;
      failed = ConsensusError::bad_utxo_root();
    } else if (!failed && applied > 0) {
      ledger_.utxos.adopt_fold(roots->take_fold());
    }
  }
  if (failed && applied == 0) return std::unexpected(std::move(*failed));
  return applied;
}

std::expected<size_t, ConsensusError> Chain::try_ingest_blocks_prechecked(std::vector<Block> blocks,
                                                                          std::vector<PowVerdict> verdicts,
                                                                          uint64_t now) {
  detail::CryptoAhead ahead(blocks, [fork = ledger_.binding_fork_height](uint64_t height) { return height >= fork; },
                            types::as_bytes(params_for(network_).network_tag),
                            blocks.size() > 1 && root_workers_ > 1 ? root_workers_ : 0);
  return ingest_run(
      blocks, verdicts, now, [&](size_t i) { return ahead.get(i); }, [&](size_t i) { ahead.release(i); });
}

std::expected<size_t, ConsensusError> Chain::try_ingest_blocks_checked(std::vector<Block> blocks,
                                                                       RunVerdicts verdicts, uint64_t now) {
  auto& bodies = verdicts.bodies;
  return ingest_run(
      blocks, verdicts.pow, now,
      [&](size_t i) -> const ledger::BodyCryptoVerdict* { return i < bodies.size() ? &bodies[i] : nullptr; },
      [&](size_t i) {
        if (i < bodies.size()) bodies[i] = {};
      });
}

std::expected<void, ConsensusError> Chain::apply_stored_block(Block block) { return apply_stored(std::move(block), nullptr); }

std::expected<void, ConsensusError> Chain::apply_trusted_block(Block block, const types::Hash256& hash) {
  return apply_stored(std::move(block), &hash);
}

std::expected<void, ConsensusError> Chain::apply_trusted_archived(const Block& block, const types::Hash256& hash) {
  const uint64_t h = block.header.height;
  if (!archive_ || base_height_ != 0 || !blocks_.empty()) {
    types::fatal("a trusted block skips memory only on an archived chain holding no body");
  }
  if (h != next_height()) return std::unexpected(ConsensusError::bad_height());
  if (block.header.prev_hash != tip_hash()) return std::unexpected(ConsensusError::bad_prev());
  if (!archive_->holds(h, hash)) types::fatal("a trusted block skips memory before the archive holds it");
  // The errors and their order of apply_stored, which captures the undo record first.
  if (auto r = ledger_.check_spends(block.body); !r) return std::unexpected(ConsensusError::ledger(r.error()));
  if (auto r = ledger_.apply_block_state_only(block.body, h, subsidy(h), &block.header.kernel_sum); !r) {
    return std::unexpected(ConsensusError::ledger(r.error()));
  }
  const u128 work = block_work(block.header.difficulty);
  total_work_ += work;
  headers_.push_back(CompactHeader{hash, block.header.prev_hash, h, block.header.timestamp_unix, block.header.difficulty});
  ++archived_;
  // No record may reach back across a block that has none.
  undo_.clear();
  return {};
}

void Chain::end_trusted_run(unsigned workers, const ledger::utxo::UtxoSet::SumChange& change) {
  ledger_.utxos.settle(workers, change);
}

std::expected<void, ConsensusError> Chain::apply_stored(Block block, const types::Hash256* trusted_hash) {
  const uint64_t h = block.header.height;
  if (h != next_height()) return std::unexpected(ConsensusError::bad_height());
  if (block.header.prev_hash != tip_hash()) return std::unexpected(ConsensusError::bad_prev());
  auto undo = ledger_.capture_undo(block.body);
  if (!undo) return std::unexpected(ConsensusError::ledger(undo.error()));
  const types::Bytes32* kernel_sum = trusted_hash ? &block.header.kernel_sum : nullptr;
  if (auto r = ledger_.apply_block_state_only(block.body, h, subsidy(h), kernel_sum); !r) {
    return std::unexpected(ConsensusError::ledger(r.error()));
  }
  const u128 work = block_work(block.header.difficulty);
  total_work_ += work;
  headers_.push_back(trusted_hash ? CompactHeader{*trusted_hash, block.header.prev_hash, h, block.header.timestamp_unix,
                                                  block.header.difficulty}
                                  : CompactHeader::of(block.header));
  blocks_.push_back(std::move(block));
  undo_.push_back(UndoRecord{std::move(*undo), work});
  if (undo_.size() > kMaxUndoRecords) undo_.pop_front();
  evict_archived();
  return {};
}

std::expected<bool, ConsensusError> Chain::replay_foreign_blocks(std::vector<Block> blocks, uint64_t now,
                                                                 const Progress& progress, size_t threads) {
  const ReplayRun run{block_count(), block_count() + blocks.size()};
  return replay_foreign_blocks(std::move(blocks), now, progress, threads, run);
}

std::expected<bool, ConsensusError> Chain::replay_foreign_blocks(std::vector<Block> blocks, uint64_t now,
                                                                 const Progress& progress, size_t threads,
                                                                 ReplayRun run) {
  const uint64_t total = run.total;
  const uint64_t start = next_height();
  // One pipeline for the whole run: the proofs of work and the stateless checks of the
  // next blocks, on the workers, overlap the in-order application of the current ones,
  // also across the pages the progress is reported by.
  detail::CryptoAhead ahead(blocks, [fork = ledger_.binding_fork_height](uint64_t height) { return height >= fork; },
                            types::as_bytes(params_for(network_).network_tag), threads > 1 ? threads : 0,
                            pow_params(network_));
  // With workers, the UTXO roots are folded on a thread of their own behind the
  // applier. They are settled before each progress report, at any other error and at
  // the end; the blocks applied after a failed root are taken back, so the outcome is
  // that of checking each root in turn.
  std::optional<ledger::utxo::RootFollower> roots;
  if (threads > 1 && !blocks.empty()) roots.emplace(ledger_.utxos, static_cast<unsigned>(threads), kRootsBehind);
  auto root_failure = [&](size_t applied) -> std::optional<ConsensusError> {
    if (!roots) return std::nullopt;
    const auto bad = roots->settle();
    if (!bad) return std::nullopt;
    for (size_t n = applied; n > *bad; --n) rewind_tip();
    return ConsensusError::replay(start + *bad, ConsensusError::bad_utxo_root());
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t h = blocks[i].header.height;
    const ledger::BodyCryptoVerdict* verdict = ahead.get(i);
    if (auto r = apply_following(std::move(blocks[i]), now, ahead.pow_verdict(i), verdict, roots ? &*roots : nullptr);
        !r) {
      if (auto bad = root_failure(i)) return std::unexpected(std::move(*bad));
      return std::unexpected(ConsensusError::replay(h, r.error()));
    }
    ahead.release(i);
    // A page ends where it would in one call over the whole run; the roots are also
    // settled at the end of this part of it.
    const bool page_end = (block_count() - run.first) % kPageSize == 0 || block_count() == total;
    if (page_end || i + 1 == blocks.size()) {
      if (auto bad = root_failure(i + 1)) return std::unexpected(std::move(*bad));
      if (roots && i + 1 == blocks.size()) ledger_.utxos.adopt_fold(roots->take_fold());
    }
    if (page_end && progress && !progress(block_count(), total)) return false;
  }
  return true;
}

std::expected<void, RelayError> Chain::relay_fee_ok(const ledger::tx::Transaction& tx) const {
  if (next_height() < v3_fork_height()) return {};
  for (const auto& o : tx.outputs) {
    if (o.payload.size() > kRelayMaxPayload) {
      return std::unexpected(RelayError::payload_too_large(kRelayMaxPayload));
    }
  }
  // A fee out of range, or a sum that overflows, pays nothing.
  const uint64_t fees = ledger::fee_sum_checked(tx.kernels).value_or(0);
  const uint64_t outputs = tx.outputs.size();
  const uint64_t need = std::max<uint64_t>(kRelayMinFee, kRelayFeePerOutput * outputs);
  if (fees < need) {
    return std::unexpected(RelayError::fee_too_low(fees, need, outputs));
  }
  return {};
}

std::expected<void, ConsensusError> Chain::precheck_tx_state(const ledger::tx::Transaction& tx) const {
  if (auto r = ledger_.check_tx_state(tx, next_height()); !r) return std::unexpected(ConsensusError::ledger(r.error()));
  return {};
}

std::expected<void, ConsensusError> Chain::verify_supply() const {
  auto r = ledger::utxo::verify_supply_invariant(ledger_.utxos, ledger_.kernel_acc.kernel_sum, ledger_.minted,
                                                 ledger_.burned);
  if (!r) return std::unexpected(ConsensusError::supply(r.error()));
  return {};
}

void Chain::rewind_tip() {
  if (undo_.empty() || headers_.empty()) types::fatal("rewind of a chain tip without an undo record");
  ledger_.rewind(undo_.back().state);
  total_work_ -= undo_.back().work;
  undo_.pop_back();
  headers_.pop_back();
  if (!blocks_.empty() && blocks_.back().header.height == headers_.size()) blocks_.pop_back();
}

}  // namespace quintaros::consensus
