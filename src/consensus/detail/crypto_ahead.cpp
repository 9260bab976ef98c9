#include "consensus/detail/crypto_ahead.h"

#include <algorithm>

namespace quintaros::consensus::detail {

namespace {
// Blocks per batch: large enough to share the batch's fixed work, small enough that
// every worker gets groups (and the applier need not wait for a long first one).
constexpr size_t kMaxGroup = 16;
}  // namespace

CryptoAhead::CryptoAhead(std::span<const Block> blocks, std::function<bool(uint64_t)> binding_at, ByteSpan context,
                         size_t workers)
    : blocks_(blocks),
      binding_at_(std::move(binding_at)),
      context_(context),
      verdicts_(blocks.size()),
      done_(blocks.size(), 0) {
  group_size_ = std::clamp<size_t>(blocks.size() / std::max<size_t>(1, 2 * workers), 1, kMaxGroup);
  const size_t groups = (blocks.size() + group_size_ - 1) / group_size_;
  const size_t n = std::min(workers, groups);
  threads_.reserve(n);
  for (size_t t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
}

CryptoAhead::~CryptoAhead() {
  stop_ = true;
  threads_.clear();  // joins
}

void CryptoAhead::check_group(size_t group) {
  const size_t begin = group * group_size_, end = std::min(blocks_.size(), begin + group_size_);
  std::vector<ledger::BodyCryptoRequest> requests;
  requests.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    requests.push_back({&blocks_[i].body, binding_at_(blocks_[i].header.height)});
  }
  auto verdicts = ledger::verify_bodies_crypto(requests, context_);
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
  const size_t groups = (blocks_.size() + group_size_ - 1) / group_size_;
  while (!stop_) {
    const size_t g = next_.fetch_add(1);
    if (g >= groups) return;
    check_group(g);
  }
}

const ledger::BodyCryptoVerdict* CryptoAhead::get(size_t i) {
  if (i >= blocks_.size()) return nullptr;
  if (threads_.empty()) {
    if (!done_[i]) check_group(i / group_size_);
    return &verdicts_[i];
  }
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return done_[i] != 0; });
  return &verdicts_[i];
}

}  // namespace quintaros::consensus::detail
