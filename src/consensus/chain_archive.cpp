// The bodies of a chain outside its in-memory window: what stays, what the archive holds,
// and the reads that check them against the headers.
#include <algorithm>

#include "consensus/chain.h"
#include "consensus/difficulty.h"
#include "types/fatal.h"

namespace quintaros::consensus {

std::expected<std::vector<Block>, ConsensusError> StoredRange::read() {
  std::vector<Block> out;
  out.reserve(size());
  if (!archived.empty()) {
    auto got = archive->read(start, archived.size());
    if (!got) return std::unexpected(got.error());
    if (got->size() < archived.size()) return std::unexpected(ConsensusError::archive_unreadable(start + got->size()));
    for (size_t i = 0; i < archived.size(); ++i) {
      // A body that changed on disk since it was written must not pass for the block.
      Block& b = (*got)[i];
      if (b.header.height != start + i || b.hash() != archived[i] || b.body.hash() != b.header.body_root) {
        return std::unexpected(ConsensusError::archive_mismatch(start + i));
      }
      out.push_back(std::move(b));
    }
  }
  for (Block& b : held) out.push_back(std::move(b));
  held.clear();
  return out;
}

void Chain::attach_archive(std::shared_ptr<BlockArchive> archive) {
  if (archived_ != 0) types::fatal("an archive replaced under bodies it holds");
  archive_ = std::move(archive);
  evict_archived();
}

void Chain::evict_archived() {
  if (!archive_ || base_height_ != 0) return;
  while (blocks_.size() > kBodyWindow && archive_->holds(window_base(), headers_[window_base()].hash)) {
    blocks_.pop_front();
    ++archived_;
  }
}

StoredRange Chain::stored_range(uint64_t start, uint64_t count) const {
  StoredRange out;
  out.start = start;
  const uint64_t end_height = window_base() + blocks_.size();
  if (count == 0 || start < base_height_ || start >= end_height) return out;
  const uint64_t last = start + std::min<uint64_t>(count, end_height - start);  // one past
  if (start < window_base()) {
    out.archive = archive_;
    for (uint64_t h = start; h < std::min(last, window_base()); ++h) out.archived.push_back(headers_[h].hash);
  }
  for (uint64_t h = std::max(start, window_base()); h < last; ++h) out.held.push_back(blocks_[h - window_base()]);
  return out;
}

std::expected<std::vector<Block>, ConsensusError> Chain::read_blocks(uint64_t start, uint64_t count) const {
  return stored_range(start, count).read();
}

std::expected<uint64_t, ConsensusError> Chain::prune_keep(uint64_t keep) {
  keep = std::max<uint64_t>(keep, 1);
  uint64_t dropped = 0;
  auto drop = [&](const Block& oldest) -> std::expected<void, ConsensusError> {
    const uint64_t h = oldest.header.height;
    if (!horizon_) horizon_ = ledger::LedgerState::for_network(network_);
    if (auto r = horizon_->apply_block_state_only(oldest.body, h, subsidy(h)); !r) {
      return std::unexpected(ConsensusError::ledger(r.error()));
    }
    horizon_work_ += block_work(oldest.header.difficulty);
    ++base_height_;
    ++dropped;
    return {};
  };
  // The archived bodies first, a page at a time; those to keep come back into memory,
  // since a pruned chain's file is rewritten from its base and no offset stays.
  while (archived_ > 0) {
    const uint64_t n = std::min<uint64_t>(archived_, kPageSize);
    auto page = read_blocks(base_height_, n);
    if (!page) return std::unexpected(page.error());
    const uint64_t stored = archived_ + blocks_.size();
    const uint64_t to_drop = stored > keep ? std::min<uint64_t>(stored - keep, n) : 0;
    for (uint64_t i = 0; i < to_drop; ++i) {
      if (auto r = drop((*page)[i]); !r) return std::unexpected(r.error());
      --archived_;
    }
    if (to_drop < n) {
      // The rest of the archived bodies are all kept: put them back in front, in order.
      auto rest = read_blocks(base_height_, archived_);
      if (!rest) return std::unexpected(rest.error());
      blocks_.insert(blocks_.begin(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
      archived_ = 0;
    }
  }
  while (blocks_.size() > keep) {
    if (auto r = drop(blocks_.front()); !r) return std::unexpected(r.error());
    blocks_.pop_front();
  }
  if (base_height_ != 0) archive_.reset();
  return dropped;
}

}  // namespace quintaros::consensus
