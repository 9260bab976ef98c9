#include "consensus/pow_verdict.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace quintaros::consensus {

PowVerdict PowVerdict::compute_with(crypto::pow::PowHasher& hasher, const BlockHeader& header) {
  const types::Hash256 preimage = header.pow_preimage();
  const crypto::pow::PowHash h = hasher.hash(preimage.bytes, header.nonce);
  PowVerdict v;
  v.block_hash = block_hash_from_preimage(preimage, header.nonce);
  v.params = hasher.params();
  v.verdict = crypto::pow::meets_difficulty(h, header.difficulty) ? Verdict::Valid : Verdict::Invalid;
  return v;
}

bool header_pow_is_valid(const BlockHeader& header, const crypto::pow::PowParams& params) {
  crypto::pow::PowHasher hasher(params);
  return PowVerdict::compute_with(hasher, header).verdict == PowVerdict::Verdict::Valid;
}

std::vector<PowVerdict> precheck_pow_headers(std::span<const BlockHeader> headers,
                                             const crypto::pow::PowParams& params, size_t thread_limit,
                                             const crypto::pow::StopFn& stop) {
  size_t linked = headers.empty() ? 0 : 1;
  while (linked < headers.size() && headers[linked].height == headers[linked - 1].height + 1 &&
         headers[linked].prev_hash == headers[linked - 1].hash()) {
    ++linked;
  }
  std::vector<PowVerdict> verdicts(linked);
  if (linked == 0) return verdicts;

  std::atomic<size_t> next{0};
  std::atomic<size_t> lowest_invalid{linked};
  auto work = [&] {
    crypto::pow::PowHasher hasher(params);
    for (;;) {
      // Asked before an index is taken, so every index taken is checked (or lies past
      // the lowest invalid one) and the taken ones form a prefix.
      if (stop()) return;
      const size_t i = next.fetch_add(1);
      // Indices only grow, so once past the lowest invalid one this worker is done.
      if (i >= linked || i > lowest_invalid.load()) return;
      verdicts[i] = PowVerdict::compute_with(hasher, headers[i]);
      if (verdicts[i].verdict == PowVerdict::Verdict::Invalid) {
        size_t seen = lowest_invalid.load();
        while (i < seen && !lowest_invalid.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  const size_t threads = std::clamp<size_t>(thread_limit, 1, linked);
  if (threads == 1) {
    work();
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    try {
      for (size_t t = 0; t < threads; ++t) workers.emplace_back(work);
    } catch (const std::system_error&) {
      // The shared cursor hands the remaining headers to the workers already running.
    }
    if (workers.empty()) work();
  }  // joins every worker
  const size_t taken = std::min(linked, next.load());
  const size_t keep = std::min({linked, lowest_invalid.load() + 1, taken});
  verdicts.resize(keep);
  return verdicts;
}

}  // namespace quintaros::consensus
