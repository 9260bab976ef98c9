#include "consensus/detail/crypto_ahead.h"

#include <algorithm>
#include <cstring>

namespace quintaros::consensus::detail {

namespace {
// Blocks per batch: large enough to share the batch's fixed work (the range proofs'
// shared generators, the larger multi-scalar sums cost less a point; from 8 to 32
// blocks a one-thread replay does an eighth less work), small enough that every worker
// gets groups.
constexpr size_t kMaxGroup = 32;
// Without workers the applier checks each group itself and nothing waits on another
// thread, so groups grow further: the multi-scalar sums cost less a term the more terms
// they hold. Past kMaxGroup blocks a group stops growing once it holds kAloneOutputs
// outputs, so that a run of full blocks holds no more decoded points than full groups
// of kMaxGroup blocks would.
constexpr size_t kMaxGroupAlone = 128;
constexpr size_t kAloneOutputs = 4096;
// The first group; each next one twice the last, up to the full size. The applier waits
// for the first group only, so it should be quick.
constexpr size_t kFirstGroup = 2;
// How far past the block the applier waits for the workers may check: enough to keep
// every worker busy (eight workers on full groups, and some), few enough that held
// verdicts stay small and a cancelled replay does not leave the cores to checks nobody
// will use.
constexpr size_t kAheadBlocks = 384;
}  // namespace

size_t CryptoAhead::FirstBytes::operator()(const types::Bytes32& b) const {
  size_t h = 0;
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}

CryptoAhead::CryptoAhead(std::span<const Block> blocks, std::function<bool(uint64_t)> binding_at, types::ByteSpan context,
                         size_t workers, std::optional<crypto::pow::PowParams> pow, HeldKey held_key)
    : blocks_(blocks),
      binding_at_(std::move(binding_at)),
      context_(context),
      pow_(pow),
      held_key_(std::move(held_key)),
      verdicts_(blocks.size()),
      pow_verdicts_(pow ? blocks.size() : 0),
      done_(blocks.size(), 0),
      group_of_(blocks.size()) {
  const size_t full = workers == 0 ? kMaxGroupAlone : std::clamp<size_t>(blocks.size() / (2 * workers), 1, kMaxGroup);
  size_t size = std::min(full, kFirstGroup);
  for (size_t begin = 0; begin < blocks.size();) {
    size_t end = std::min(blocks.size(), begin + std::min(size, kMaxGroup));
    if (size > kMaxGroup) {
      size_t outputs = 0;
      for (size_t i = begin; i < end; ++i) outputs += blocks[i].body.outputs.size();
      for (; end < std::min(blocks.size(), begin + size) && outputs < kAloneOutputs; ++end) {
        outputs += blocks[end].body.outputs.size();
      }
    }
    for (size_t i = begin; i < end; ++i) group_of_[i] = group_start_.size();
    group_start_.push_back(begin);
    begin = end;
    size = std::min(full, 2 * size);
  }
  const size_t groups = group_start_.size();
  group_start_.push_back(blocks.size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (const auto& o : blocks[b].body.outputs) outputs_.try_emplace(o.commit.bytes, b, o.output_pk);
  }
  const size_t n = std::min(workers, groups);
  threads_.reserve(n);
  for (size_t t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
}

CryptoAhead::~CryptoAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  threads_.clear();  // joins
}

void CryptoAhead::check_group(size_t group, crypto::pow::PowHasher* hasher) {
  const size_t begin = group_start_[group], end = group_start_[group + 1];
  if (hasher) {
    for (size_t i = begin; i < end && !stop_; ++i) pow_verdicts_[i] = PowVerdict::compute_with(*hasher, blocks_[i].header);
  }
  std::vector<ledger::BodyCryptoRequest> requests;
  requests.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const auto& body = blocks_[i].body;
    ledger::BodyCryptoRequest& r = requests.emplace_back();
    r.body = &body;
    r.binding = binding_at_(blocks_[i].header.height);
    r.spent_keys.resize(body.inputs.size());
    bool any = false;
    for (size_t k = 0; k < body.inputs.size(); ++k) {
      const types::Bytes32& spent = body.inputs[k].commit.bytes;
      if (auto it = outputs_.find(spent); it != outputs_.end() && it->second.first < i) {
        r.spent_keys[k] = it->second.second;
      } else if (held_key_) {
        r.spent_keys[k] = held_key_(spent);
      }
      any = any || r.spent_keys[k].has_value();
    }
    if (!any) r.spent_keys.clear();
  }
  auto verdicts = stop_ ? std::vector<ledger::BodyCryptoVerdict>(end - begin)
                        : ledger::verify_bodies_crypto(requests, context_);
  {
    std::lock_guard lock(mutex_);
    for (size_t i = begin; i < end; ++i) {
      verdicts_[i] = std::move(verdicts[i - begin]);
      done_[i] = 1;
    }
  }
  ready_.notify_all();
}

void CryptoAhead::work() {
  std::unique_ptr<crypto::pow::PowHasher> hasher;
  if (pow_) hasher = std::make_unique<crypto::pow::PowHasher>(*pow_);
  const size_t groups = group_start_.size() - 1;
  while (!stop_) {
    const size_t g = next_.fetch_add(1);
    if (g >= groups) return;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return stop_ || group_start_[g] < wanted_ + kAheadBlocks; });
    }
    if (stop_) return;
    check_group(g, hasher.get());
  }
}

const ledger::BodyCryptoVerdict* CryptoAhead::get(size_t i) {
  if (i >= blocks_.size()) return nullptr;
  if (threads_.empty()) {
    if (!done_[i]) {
      if (pow_ && !own_hasher_) own_hasher_ = std::make_unique<crypto::pow::PowHasher>(*pow_);
      check_group(group_of_[i], own_hasher_.get());
    }
    return &verdicts_[i];
  }
  std::unique_lock lock(mutex_);
  if (i > wanted_) {
    wanted_ = i;
    room_.notify_all();
  }
  ready_.wait(lock, [&] { return done_[i] != 0; });
  return &verdicts_[i];
}

std::optional<PowVerdict> CryptoAhead::pow_verdict(size_t i) const {
  if (!pow_ || i >= pow_verdicts_.size()) return std::nullopt;
  return pow_verdicts_[i];
}

void CryptoAhead::release(size_t i) {
  // No worker writes a verdict that is done again.
  if (i < verdicts_.size() && done_[i]) verdicts_[i] = ledger::BodyCryptoVerdict{};
}

}  // namespace quintaros::consensus::detail
