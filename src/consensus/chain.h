// The chain: every accepted block on top of a network's genesis hash, the ledger after
// the tip, and what a reorganisation needs to take recent blocks back.
//
// A Chain is a plain value. Copying copies everything (trial chains, placeholders);
// nothing inside is locked, so the owner serialises access (the node holds its
// node-state lock around every call; the functions that say "no lock" work on copies).
// Time is always an argument: consensus reads no clock.
//
//   auto chain = Chain::new_fair(NetworkId::Devnet);
//   auto tmpl = chain->build_template(address, {}, now);
//   ... find a nonce for tmpl->block.header ...
//   chain->apply_block_inner(std::move(tmpl->block), now, std::nullopt);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "consensus/block_archive.h"
#include "consensus/blocks.h"
#include "consensus/consensus_error.h"
#include "consensus/params.h"
#include "consensus/pins.h"
#include "consensus/pow_verdict.h"
#include "consensus/run_verdicts.h"
#include "crypto/keys.h"
#include "ledger/ledger_state.h"
#include "ledger/tx.h"
#include "types/hash256.h"
#include "types/network_id.h"

namespace quintaros::ledger::utxo {
class RootFollower;
}

namespace quintaros::consensus {

// What one applied block added, kept for the most recent kMaxUndoRecords blocks.
struct UndoRecord {
  ledger::StateUndo state;
  u128 work = 0;
};

// A block whose nonce is still to be found, and the tip it extends (a miner drops the
// template when the tip moved).
struct BlockTemplate {
  Block block;
  types::Hash256 tip_hash{};
};

// Progress of a long verification: blocks done, blocks in all. The answer is whether to
// go on: false asks the verification to stop at this report.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Stored blocks taken under the owner's lock and read after it: the hashes of those the
// archive holds and copies of those in memory. read() does the archive's I/O and checks
// every body it reads against its header's hash.
struct StoredRange {
  uint64_t start = 0;
  std::shared_ptr<const BlockArchive> archive;
  std::vector<types::Hash256> archived;  // heights start .. start + archived.size() - 1
  std::vector<Block> held;               // the heights after them
  bool empty() const { return archived.empty() && held.empty(); }
  size_t size() const { return archived.size() + held.size(); }
  // The blocks in height order, moved out of `held`. Errors: ArchiveUnreadable,
  // ArchiveMismatch at the first archived height that fails.
  std::expected<std::vector<Block>, ConsensusError> read();
};

struct SuffixTrial;
struct SuffixReorg;
struct NotHeavier {
  bool operator==(const NotHeavier&) const = default;
};
using SuffixOutcome = std::variant<NotHeavier, ConsensusError, SuffixReorg>;

// A replay fed a part at a time: the block count where it started and where it ends.
struct ReplayRun {
  uint64_t first = 0;
  uint64_t total = 0;
};

class Chain {
 public:
  // The empty chain of `network`: no header, no block, base height 0, no work. The first
  // block has height 0 and links to the genesis hash. Checks the genesis identity
  // ("unfair genesis: {}"). Builds nothing on disk, reads nothing.
  static std::expected<Chain, ConsensusError> new_fair(types::NetworkId network);
  // The same with an explicit pin table (tests; the compiled table otherwise).
  static std::expected<Chain, ConsensusError> new_fair(types::NetworkId network, PinTable pins);

  // A chain whose bodies below the horizon are gone: the compact headers of heights
  // 0 .. n - 1 and the ledger after block n - 1, with no stored block and no undo record
  // (base height n; live and horizon ledger both `horizon`; total and horizon work the
  // headers' work). It then takes block n and behaves as a chain pruned in memory.
  // Built by the store from its side files or a checkpoint snapshot, which vouch for
  // the headers; here they must start at height 0, link from the genesis hash, agree
  // with the pins ("block {} is {} but ..."), and end at the ledger's height on the
  // ledger's network ("ledger: ..."). An empty list is "unexpected height".
  static std::expected<Chain, ConsensusError> from_horizon(types::NetworkId network, PinTable pins,
                                                           std::vector<CompactHeader> headers,
                                                           ledger::LedgerState horizon);

  types::NetworkId network() const { return network_; }
  const types::Hash256& genesis_hash() const { return genesis_hash_; }
  uint64_t base_height() const { return base_height_; }
  // The stored bodies held in memory, the first at window_base(): all of them on a chain
  // without an archive, else the newest kBodyWindow or more.
  const std::deque<Block>& blocks() const { return blocks_; }
  // The height of blocks().front(): the base height, plus the bodies only the archive holds.
  uint64_t window_base() const { return base_height_ + archived_; }

  // The archive that keeps older bodies. Once attached, a body below the newest
  // kBodyWindow leaves memory as soon as the archive holds it (at the next append).
  // Attach before the first block is applied; a pruned chain keeps none (prune_keep
  // takes the archived bodies back and drops the archive).
  const std::shared_ptr<BlockArchive>& archive() const { return archive_; }
  void attach_archive(std::shared_ptr<BlockArchive> archive);
  const std::vector<CompactHeader>& headers() const { return headers_; }
  u128 total_work() const { return total_work_; }
  const ledger::LedgerState& ledger() const { return ledger_; }
  const PinTable& pins() const { return pins_; }
  uint64_t v3_fork_height() const { return params_for(network_).v3_fork_height; }
  uint64_t binding_fork_height() const { return params_for(network_).binding_fork_height; }

  // Whether blocks up to the highest pinned height are applied without proofs and
  // signatures (PoW, roots and header rules are still checked). Set by the loader.
  bool assume_valid() const { return assume_valid_; }
  void set_assume_valid(bool on) { assume_valid_ = on; }

  // Threads the UTXO root of a large set may use inside block application and template
  // building, which run under the owner's lock (0 or 1: the calling thread only, the
  // default). The owner sets it from its own thread budget; copies keep it.
  unsigned root_workers() const { return root_workers_; }
  void set_root_workers(unsigned workers) { root_workers_ = workers; }

  // The UTXO root of the tip's state (the tip header's utxo_root on a chain that holds a
  // block), kept with the ledger: a read, unless blocks were applied since without their
  // roots checked (stored blocks), when it refolds once on the root workers.
  types::Hash256 utxo_root() const { return ledger_.utxo_root(root_workers_); }

  // Last compact header's height, else the last stored block's, else none.
  std::optional<uint64_t> tip_height() const;
  // Tip height + 1 (saturating), or the base height of a chain holding nothing.
  uint64_t next_height() const;
  // Compact headers, else stored blocks plus the base height.
  uint64_t block_count() const;
  // Last header's timestamp, else the last stored block's, else 0.
  uint64_t tip_time() const;
  size_t undo_len() const { return undo_.size(); }
  // Work of the newest n undo records (all of them when n is larger).
  u128 undo_work_back(size_t n) const;

  // Last compact header's hash, else the last stored block's, else the genesis hash.
  types::Hash256 tip_hash() const;
  // The hash at `height` from the compact headers, else from a stored block; none when
  // the chain holds no block there.
  std::optional<types::Hash256> hash_at(uint64_t height) const;
  // Copies of at most `count` blocks held in memory from `start`, in height order, never
  // past the last; empty when count is 0 or start is below window_base() or past the tip.
  std::vector<Block> blocks_from(uint64_t start, uint64_t count) const;
  // At most `count` stored blocks from `start`, wherever they are: no I/O, so the owner's
  // lock may be held; empty when count is 0 or start is below the base or past the tip.
  StoredRange stored_range(uint64_t start, uint64_t count) const;
  // stored_range(start, count).read(): reads the archive, so never under a lock.
  std::expected<std::vector<Block>, ConsensusError> read_blocks(uint64_t start, uint64_t count) const;

  // Difficulty the next block must carry.
  uint64_t next_difficulty() const;
  // Median time past of the tip; none on a chain that holds no block.
  std::optional<uint64_t> median_time_past() const;

  // Validates `block` against the tip in a fixed order and appends it; on any error the
  // chain is unchanged. `cached` is used when it was made for this block hash and the
  // network's parameters; otherwise the proof of work is hashed here.
  // `ahead`, when given, is ledger::verify_body_crypto's verdict on this block's body.
  std::expected<void, ConsensusError> apply_block_inner(Block block, uint64_t now, std::optional<PowVerdict> cached,
                                                        const ledger::BodyCryptoVerdict* ahead = nullptr);

  // Applies consecutive blocks, verdict i for block i where given. A block that does not
  // continue the tip (height or prev_hash) ends the batch quietly; another error on the
  // first block is returned, on a later one ends the batch. Returns the number applied.
  std::expected<size_t, ConsensusError> try_ingest_blocks_prechecked(std::vector<Block> blocks,
                                                                     std::vector<PowVerdict> verdicts, uint64_t now);
  // The same with every verdict made ahead (check_run, without the lock): nothing is
  // hashed or checked here that a verdict covers. A block without a body verdict is
  // checked in full.
  std::expected<size_t, ConsensusError> try_ingest_blocks_checked(std::vector<Block> blocks, RunVerdicts verdicts,
                                                                  uint64_t now);

  // Blocks from the node's own files: linkage only, then state-only application. The
  // caller checks the tip's roots and the supply at the end.
  std::expected<void, ConsensusError> apply_stored_block(Block block);
  // The same for a block of this node's own verified file (a trusted start), whose
  // header the caller has linked up to the verified tip: the kernel sum is the one the
  // header commits to, nothing is decoded, and the UTXO set is settled once by
  // end_trusted_run(), which must follow the last such block before the ledger is read.
  // `hash`: the header's hash, as the caller computed it.
  std::expected<void, ConsensusError> apply_trusted_block(Block block, const types::Hash256& hash);
  // The same for a block that the archive holds already and that lies deeper than both
  // the body window and the undo records will reach once the run ends: only its header
  // and work are kept, and no undo record (none before it stays either), so the body
  // stays with the caller. The chain holds no body in memory (blocks() is empty, base
  // height 0), and the caller applies at least max(kBodyWindow, kMaxUndoRecords) more
  // blocks before the chain is used otherwise; what the chain then holds is what
  // apply_trusted_block would have left.
  std::expected<void, ConsensusError> apply_trusted_archived(const Block& block, const types::Hash256& hash);
  // `change`: what the run's blocks did to the UTXO commitment sum (the created outputs'
  // commitments less the spent inputs'), as the caller counted it while reading them.
  void end_trusted_run(unsigned workers, const ledger::utxo::UtxoSet::SumChange& change);

  // Blocks of a file the store does not trust: full verification, the proofs of work and
  // the bodies' signatures and range proofs checked on `threads` workers running ahead of
  // the in-order application, in one pipeline over the whole run; `progress` after each
  // page of 128 blocks and after the last. True when every block was applied; false when
  // `progress` answered false, which stops the replay after that page (the pages before
  // it stay applied). Error: "block at height {} failed
  // verification: {}".
  std::expected<bool, ConsensusError> replay_foreign_blocks(std::vector<Block> blocks, uint64_t now,
                                                            const Progress& progress, size_t threads);
  // The same for one part of a longer replay fed a part at a time: the pages and the
  // progress figures count from `run.first` to `run.total`, as for the whole run at once.
  std::expected<bool, ConsensusError> replay_foreign_blocks(std::vector<Block> blocks, uint64_t now,
                                                            const Progress& progress, size_t threads, ReplayRun run);

  // Relay policy at the next height (from the version-3 fork: payload and fee floors).
  std::expected<void, RelayError> relay_fee_ok(const ledger::tx::Transaction& tx) const;
  // The ledger's state checks at the next height: a Ledger error holding the ledger's.
  std::expected<void, ConsensusError> precheck_tx_state(const ledger::tx::Transaction& tx) const;

  // The next block paying the subsidy (or, once it is gone, the fees) to `miner`, with
  // `txs`, its roots and sums, difficulty and timestamp max(now, MTP + 1); nonce 0.
  // The chain is not changed, except that it keeps the UTXO fold of the state the
  // template builds, for the block applied from it (the last template's only).
  std::expected<BlockTemplate, ConsensusError> build_template(const crypto::Address& miner,
                                                              const std::vector<ledger::tx::Transaction>& txs,
                                                              uint64_t now) const;
  // A template from the candidates that pass, and the txids (hex) of those refused as
  // invalid. Candidates skipped for space or an input already taken are not refused.
  std::expected<std::pair<BlockTemplate, std::vector<std::string>>, ConsensusError> build_template_filtering(
      const crypto::Address& miner, const std::vector<ledger::tx::Transaction>& candidates, uint64_t now) const;
  // Builds an empty template at `now`, finds its nonce on `threads` workers and applies
  // the block. `stop` is asked before the search and then by every worker as
  // mine_parallel asks it; once it answers true the search ends and the result is
  // "mining stopped" (Kind::MiningStopped) with the chain unchanged. Every worker has
  // ended when it returns.
  std::expected<Block, ConsensusError> mine_block(const crypto::Address& miner, uint64_t now, size_t threads,
                                                  const crypto::pow::StopFn& stop);

  // A copy rewound to `fork_height` (its last kept block); none rewinds the whole chain
  // to the empty ledger, for a branch with another block 0 (every block must still have
  // its undo record). The live chain is unchanged.
  std::expected<SuffixTrial, ConsensusError> prepare_suffix_trial(std::optional<uint64_t> fork_height) const;
  // Applies `blocks` (heights fork + 1 ...) to the trial when they make it heavier than
  // the live chain was when the trial was made ("not heavier" at equal work). Touches no
  // live chain, so it runs without the lock; splice_suffix checks the live chain again.
  static SuffixOutcome finish_suffix(SuffixTrial trial, std::vector<Block> blocks, uint64_t now);
  // The same branch a page at a time, for a branch that arrives over the network: each
  // call applies the next blocks to the trial with full checks and stops at the first
  // that fails, returning its error (the trial then holds the blocks before it and is
  // only good for dropping). No lock; nothing but the trial is touched.
  static std::expected<void, ConsensusError> extend_suffix(SuffixTrial& trial, std::vector<Block> blocks,
                                                           uint64_t now);
  // Ends a trial extended page by page: "not heavier" when the applied blocks leave it
  // with no more work than the live chain had when the trial was made (an empty branch
  // included), else the reorganisation for splice_suffix. For a branch whose blocks all
  // apply, the outcome is finish_suffix's.
  static SuffixOutcome conclude_suffix(SuffixTrial trial);
  // Installs the reorganisation when this chain still has the tip and work the trial was
  // made from; false (and nothing changed) otherwise.
  bool splice_suffix(SuffixReorg reorg);

  // Drops all but the newest `keep` stored bodies (0 counts as 1) into the horizon
  // ledger; returns how many were dropped. Bodies in the archive are read from it (I/O:
  // no lock held); the kept ones come back into memory and the archive is dropped.
  std::expected<uint64_t, ConsensusError> prune_keep(uint64_t keep);
  const std::optional<ledger::LedgerState>& horizon() const { return horizon_; }
  u128 horizon_work() const { return horizon_work_; }

  // The supply invariant over the UTXO set, kernel sum, minted and burned.
  std::expected<void, ConsensusError> verify_supply() const;

 private:
  Chain(types::NetworkId network, types::Hash256 genesis, PinTable pins);

  // apply_block_inner; with `roots`, the UTXO root is handed to it to be checked later
  // instead of folded here (a replay settles it, see replay_foreign_blocks).
  std::expected<void, ConsensusError> apply_following(Block block, uint64_t now, std::optional<PowVerdict> cached,
                                                      const ledger::BodyCryptoVerdict* ahead,
                                                      ledger::utxo::RootFollower* roots);
  // State-only application and the append; with `trusted_hash`, apply_trusted_block's.
  std::expected<void, ConsensusError> apply_stored(Block block, const types::Hash256* trusted_hash);
  // The 17 checks and the append, after the binding strip.
  std::expected<void, ConsensusError> apply_checked(Block block, uint64_t now, std::optional<PowVerdict> cached,
                                                    const ledger::BodyCryptoVerdict* ahead,
                                                    ledger::utxo::RootFollower* roots);
  // The batch rules of try_ingest_blocks_prechecked; `body(i)` is block i's body
  // verdict or null, `done(i)` runs once block i is applied.
  std::expected<size_t, ConsensusError> ingest_run(std::vector<Block>& blocks, const std::vector<PowVerdict>& pow,
                                                   uint64_t now,
                                                   const std::function<const ledger::BodyCryptoVerdict*(size_t)>& body,
                                                   const std::function<void(size_t)>& done);
  // Takes the tip block back with its undo record (the chain must hold one).
  void rewind_tip();
  // Drops the oldest bodies beyond the window that the archive holds.
  void evict_archived();

  types::NetworkId network_;
  types::Hash256 genesis_hash_;
  PinTable pins_;
  uint64_t base_height_ = 0;
  std::deque<Block> blocks_;
  std::shared_ptr<BlockArchive> archive_;
  uint64_t archived_ = 0;  // stored bodies above the base that only the archive holds
  std::vector<CompactHeader> headers_;
  u128 total_work_ = 0;
  std::deque<UndoRecord> undo_;
  ledger::LedgerState ledger_;
  std::optional<ledger::LedgerState> horizon_;
  u128 horizon_work_ = 0;
  bool assume_valid_ = false;
  unsigned root_workers_ = 1;

  // The UTXO fold of the state the last template built: a block with that parent,
  // height and body root leaves the ledger with those very entries, so its root is
  // that fold's and need not be folded again. A copy of the chain starts without it,
  // so no two chains ever hand one fold on.
  struct TemplateFold {
    types::Hash256 prev_hash{};
    uint64_t height = 0;
    types::Hash256 body_root{};
    ledger::utxo::UtxoSet::Fold fold;
  };
  struct TemplateFoldSlot {
    std::unique_ptr<TemplateFold> held;
    TemplateFoldSlot() = default;
    TemplateFoldSlot(const TemplateFoldSlot&) {}
    TemplateFoldSlot& operator=(const TemplateFoldSlot&) {
      held.reset();
      return *this;
    }
    TemplateFoldSlot(TemplateFoldSlot&&) noexcept = default;
    TemplateFoldSlot& operator=(TemplateFoldSlot&&) noexcept = default;
    ~TemplateFoldSlot() = default;
  };
  mutable TemplateFoldSlot template_fold_;
};

// A chain rewound to a fork point, and what it was made from.
struct SuffixTrial {
  Chain trial;
  std::optional<uint64_t> fork_height;  // none: the branch starts at block 0
  uint64_t depth = 0;  // live blocks above the fork
  types::Hash256 from_tip{};
  u128 from_work = 0;
};

// A prepared reorganisation: the trial with the new blocks applied.
struct SuffixReorg {
  Chain trial;
  std::vector<Block> new_blocks;
  std::optional<uint64_t> fork_height;  // none: the branch starts at block 0
  uint64_t depth = 0;       // blocks of the live chain it replaces
  u128 replaced_work = 0;   // their work
  types::Hash256 from_tip{};
  u128 from_work = 0;
};

}  // namespace quintaros::consensus
