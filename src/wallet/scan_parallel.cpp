#include "wallet/scan_parallel.h"

#include <atomic>
#include <thread>

#include "consensus/blocks.h"
#include "crypto/ristretto.h"

namespace quintaros::wallet {

std::vector<std::optional<crypto::stealth::ScannedOutput>> receive_all(const crypto::WalletKeys& keys,
                                                                       std::span<const consensus::Block> blocks,
                                                                       const std::set<Commitment>& known,
                                                                       size_t thread_limit) {
  std::vector<const crypto::Output*> outputs;
  for (const auto& b : blocks)
    for (const auto& o : b.body.outputs) outputs.push_back(&o);
  std::vector<std::optional<crypto::stealth::ScannedOutput>> found(outputs.size());
  const Bytes32 spend_public = crypto::mul_base(keys.spend_secret()).encode();

  // Work is handed out in chunks so that threads stay busy whatever the mix of outputs.
  constexpr size_t kChunk = 64;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t begin = next.fetch_add(kChunk);
      if (begin >= outputs.size()) return;
      const size_t end = std::min(outputs.size(), begin + kChunk);
      for (size_t i = begin; i < end; ++i) {
        if (known.contains(outputs[i]->commit)) continue;
        found[i] = crypto::stealth::scan_output(keys.scan_secret(), spend_public, *outputs[i]);
      }
    }
  };
  const size_t threads = std::max<size_t>(1, std::min(thread_limit, (outputs.size() + kChunk - 1) / kChunk));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return found;
}

}  // namespace quintaros::wallet
