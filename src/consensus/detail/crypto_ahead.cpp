#include "consensus/detail/crypto_ahead.h"

namespace quintaros::consensus::detail {

CryptoAhead::CryptoAhead(std::span<const Block> blocks, std::function<bool(uint64_t)> binding_at, ByteSpan context,
                         size_t workers)
    : blocks_(blocks),
      binding_at_(std::move(binding_at)),
      context_(context),
      verdicts_(blocks.size()),
      done_(blocks.size(), 0) {
  const size_t n = std::min(workers, blocks.size());
  threads_.reserve(n);
  for (size_t t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
}

CryptoAhead::~CryptoAhead() {
  stop_ = true;
  threads_.clear();  // joins
}

void CryptoAhead::work() {
  while (!stop_) {
    const size_t i = next_.fetch_add(1);
    if (i >= blocks_.size()) return;
    const auto& body = blocks_[i].body;
    ledger::BodyCryptoVerdict v = ledger::verify_body_crypto(body, binding_at_(blocks_[i].header.height), context_);
    {
      std::lock_guard lock(mutex_);
      verdicts_[i] = std::move(v);
      done_[i] = 1;
    }
    ready_.notify_all();
  }
}

const ledger::BodyCryptoVerdict* CryptoAhead::get(size_t i) {
  if (threads_.empty() || i >= blocks_.size()) return nullptr;
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return done_[i] != 0; });
  return &verdicts_[i];
}

}  // namespace quintaros::consensus::detail
