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
  bool first = true;
  for (const auto& e : elements) {
    if (!first) out.push_back(',');
    first = false;
    write(out, e);
  }
}

}  // namespace

BlockText write_block_text(const consensus::Block& block, BlockForm form) {
  BlockText t;
  switch (form) {
    case BlockForm::Rpc: types::append_json_ascending(t.text, block); break;
    case BlockForm::Peer: types::append_json(t.text, block); break;
    case BlockForm::PeerCompact: {
      const std::string plain = types::to_json_string(block);
      auto compact = p2p::compact_json(as_bytes(plain));
      // Our own writer's text always has its strings closed.
      if (!compact) fatal("compact rewrite of a stored block failed: " + compact.error().message);
      t.text = std::move(*compact);
      t.plain_bytes = plain.size();
      break;
    }
    case BlockForm::Scan: {
      const uint64_t height = block.header.height, time = block.header.timestamp_unix;
      join_into(t.text, block.body.outputs, [&](std::string& out, const crypto::Output& o) {
        types::append_json_ascending(out, quintaros::rpc::ScanOutput::of(o, height, time));
      });
      t.split = t.text.size();
      join_into(t.text, block.body.inputs, [](std::string& out, const ledger::tx::Input& in) {
        types::append_json_ascending(out, to_hex(in.commit.bytes));
      });
      break;
    }
  }
  return t;
}

const consensus::Block& stored_block(const consensus::Chain& chain, uint64_t height) {
  return chain.blocks()[height - chain.base_height()];
}

size_t BlockTextCache::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<types::Hash256>{}(k.hash) ^ (k.height * 0x9e3779b97f4a7c15ull) ^ static_cast<size_t>(k.form);
}

SharedText BlockTextCache::find(uint64_t height, const types::Hash256& hash, BlockForm form) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(Key{height, hash, form});
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->text;
}

void BlockTextCache::insert(uint64_t height, const types::Hash256& hash, BlockForm form, SharedText text) {
  const size_t size = text->text.size();
  if (size > capacity_) return;
  std::lock_guard lock(mu_);
  const Key key{height, hash, form};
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

void BlockTextCache::drop_oldest_locked() {
  const Entry& last = order_.back();
  bytes_ -= last.text->text.size();
  index_.erase(last.key);
  order_.pop_back();
}

void PageTexts::add(const consensus::Block& block, const types::Hash256& hash) {
  Slot s{block.header.height, hash, cache_.find(block.header.height, hash, form_), nullptr};
  if (!s.text) s.copy = std::make_unique<const consensus::Block>(block);
  slots_.push_back(std::move(s));
}

std::vector<SharedText> PageTexts::finish() {
  std::vector<SharedText> out;
  out.reserve(slots_.size());
  for (Slot& s : slots_) {
    if (!s.text) {
      s.text = std::make_shared<const BlockText>(write_block_text(*s.copy, form_));
      s.copy.reset();
      cache_.insert(s.height, s.hash, form_, s.text);
    }
    out.push_back(std::move(s.text));
  }
  slots_.clear();
  return out;
}

}  // namespace quintaros::node
