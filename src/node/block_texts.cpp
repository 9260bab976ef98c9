/*
 * Builds pages of stored blocks as JSON text, reusing texts already written. PageTexts works in
 * two steps: take, under the node-state lock, fills slots_ with a kept text, a block copy or just
 * a hash, and finish, without the lock, turns the slots into texts in the same order. Both measure
 * with PageFill, but take counts only known shapes, so the final cut is made in finish. In
 * BlockTextCache the list holds the order of use and the map points into it; both change together
 * under mu_.
 */
#include "node/block_texts.h"

#include "p2p/compact.h"
#include "rpc/chain_results.h"
#include "types/bytes.h"
#include "types/fatal.h"
#include "types/json_writer.h"

namespace quintaros::node {

namespace {

// Each element's text after a comma but the first.
template <class Range, class F>
void join_into(std::string& out, const Range& elements, F&& write) {
  // A flag, not a test for an empty out: the scan form appends its second list to text that is
  // already there.
  bool first = true;
  for (const auto& e : elements) {
    if (!first) out.push_back(',');
    first = false;
    write(out, e);
  }
}

}  // namespace

BlockShape shape_of(const consensus::Block& block) {
  BlockShape s{block.body.inputs.size(), block.body.outputs.size(), block.body.kernels.size(), 0};
  for (const auto& o : block.body.outputs) s.payload_bytes += o.payload.size();
  return s;
}

// One input, two outputs and one kernel give 2048 + 700 + 6800 + 900 = 10448. Payload bytes do not
// count.
uint64_t page_estimate(const BlockShape& shape) {
  return 2048 + 700 * shape.inputs + 3400 * shape.outputs + 900 * shape.kernels;
}

// The block count is tested first, so max_blocks = 0 admits nothing, not even a first block. With
// a budget of 20000 and blocks of 10448, the first fits and the second, at 20896, does not.
bool PageFill::fits(const BlockShape& shape, uint64_t e) const {
  if (blocks_ >= rule_.max_blocks) return false;
  return blocks_ == 0 || (outputs_ + shape.outputs <= rule_.max_outputs && estimate_ + e <= rule_.budget);
}

bool PageFill::has_room() const {
  const BlockShape empty{};
  return fits(empty, rule_.estimate(empty));
}

bool PageFill::take(const BlockShape& shape) {
  const uint64_t e = rule_.estimate(shape);
  // A refused block leaves the totals as they were.
  if (!fits(shape, e)) return false;
  estimate_ += e;
  outputs_ += shape.outputs;
  ++blocks_;
  return true;
}

BlockText write_block_text(const consensus::Block& block, BlockForm form) {
  BlockText t;
  t.shape = shape_of(block);
  switch (form) {
    case BlockForm::Rpc: types::append_json_ascending(t.text, block); break;
    case BlockForm::Peer: types::append_json(t.text, block); break;
    case BlockForm::PeerCompact: {
      const std::string plain = types::to_json_string(block);
      auto compact = p2p::compact_json(types::as_bytes(plain));
      // Our own writer's text always has its strings closed.
      if (!compact) types::fatal("compact rewrite of a stored block failed: " + compact.error().message);
      t.text = std::move(*compact);
      t.plain_bytes = plain.size();
      break;
    }
    case BlockForm::Scan: {
      const uint64_t height = block.header.height, time = block.header.timestamp_unix;
      join_into(t.text, block.body.outputs, [&](std::string& out, const crypto::Output& o) {
        types::append_json_ascending(out, quintaros::rpc::ScanOutput::of(o, height, time));
      });
      // No comma is written between the two lists, so each side of split is a complete list;
      // without outputs split is 0.
      t.split = t.text.size();
      join_into(t.text, block.body.inputs, [](std::string& out, const ledger::tx::Input& in) {
        types::append_json_ascending(out, types::to_hex(in.commit.bytes));
      });
      break;
    }
  }
  return t;
}

size_t BlockTextCache::KeyHash::operator()(const Key& k) const noexcept {
  // For one block the forms change only the low two bits. Equality compares the whole key, so a
  // collision costs time, not correctness.
  return std::hash<types::Hash256>{}(k.hash) ^ (k.height * 0x9e3779b97f4a7c15ull) ^ static_cast<size_t>(k.form);
}

SharedText BlockTextCache::find(uint64_t height, const types::Hash256& hash, BlockForm form) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(Key{height, hash, form});
  if (it == index_.end()) return nullptr;
  // splice relinks the node without invalidating its iterator, so index_ needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->text;
}

void BlockTextCache::insert(uint64_t height, const types::Hash256& hash, BlockForm form, SharedText text) {
  const size_t size = text->text.size();
  // Without this test an oversized text would empty the cache in the loop below and still not fit.
  if (size > capacity_) return;
  std::lock_guard lock(mu_);
  const Key key{height, hash, form};
  // The old entry's bytes go first, so they do not cause evictions. With a capacity of 100 and 90
  // held, replacing a text of 40 by one of 50 gives exactly 100 and drops nothing.
  if (const auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->text->text.size();
    order_.erase(it->second);
    index_.erase(it);
  }
  while (!order_.empty() && bytes_ + size > capacity_) drop_oldest_locked();
  order_.push_front(Entry{key, std::move(text)});
  index_.emplace(key, order_.begin());
  bytes_ += size;
}

size_t BlockTextCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// Needs mu_ held and a non-empty list. last refers into the list node, so the node is removed at
// the end.
void BlockTextCache::drop_oldest_locked() {
  const Entry& last = order_.back();
  bytes_ -= last.text->text.size();
  index_.erase(last.key);
  order_.pop_back();
}

void PageTexts::take(const consensus::Chain& chain, uint64_t from) {
  if (from < chain.base_height()) return;
  // blocks() covers the heights from window up to, but not including, end. With window 100 and 50
  // blocks, end is 150 and height 120 is blocks()[20].
  const uint64_t window = chain.window_base(), end = window + chain.blocks().size();
  // Counts only the blocks whose shape is known: an archived one without a kept text can
  // only make the page shorter, so where this ends the page, the page ends at the latest.
  PageFill known(rule_);
  // slots_.size() also counts archived slots, which known leaves out, so the block limit holds for
  // both kinds.
  for (uint64_t h = from; h < end && slots_.size() < rule_.max_blocks && known.has_room(); ++h) {
    const auto hash = chain.hash_at(h);
    if (!hash) types::fatal("a stored height without a hash");
    Slot s{h, *hash, cache_.find(h, *hash, form_), nullptr};
    const consensus::Block* held = h >= window ? &chain.blocks()[h - window] : nullptr;
    if (s.text || held) {
      if (!known.take(s.text ? s.text->shape : shape_of(*held))) break;
      if (!s.text) s.copy = std::make_unique<const consensus::Block>(*held);
    } else {
      archive_ = chain.archive();
    }
    slots_.push_back(std::move(s));
  }
}

std::optional<consensus::ConsensusError> PageTexts::read_run(size_t first) {
  consensus::StoredRange range;
  range.start = slots_[first].height;
  range.archive = archive_;
  // The run stops at the first slot with a text or copy. For slots text, none, none, copy and
  // first = 1, two hashes are read, and the blocks land in slots 1 and 2.
  for (size_t i = first; i < slots_.size() && !slots_[i].text && !slots_[i].copy; ++i) range.archived.push_back(slots_[i].hash);
  auto blocks = range.read();
  if (!blocks) return blocks.error();
  for (size_t i = 0; i < blocks->size(); ++i) {
    slots_[first + i].copy = std::make_unique<const consensus::Block>(std::move((*blocks)[i]));
  }
  return std::nullopt;
}

PageTexts::Page PageTexts::finish() {
  Page out;
  out.texts.reserve(slots_.size());
  PageFill fill(rule_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.text && !s.copy) {
      // Asked before reading, so a page that is already full costs no archive access.
      if (!fill.has_room()) break;
      if (auto e = read_run(i)) {
        out.error = std::move(e);
        break;
      }
    }
    // The cut comes before the writing, so a block that does not fit is never serialized.
    if (!fill.take(s.text ? s.text->shape : shape_of(*s.copy))) break;
    if (!s.text) {
      s.text = std::make_shared<const BlockText>(write_block_text(*s.copy, form_));
      s.copy.reset();
      cache_.insert(s.height, s.hash, form_, s.text);
    }
    out.texts.push_back(std::move(s.text));
  }
  slots_.clear();
  return out;
}

}  // namespace quintaros::node
