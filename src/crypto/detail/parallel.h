// Splits [0, n) into at most `workers` contiguous chunks and runs fn(worker, begin, end)
// on each, the first chunk on the calling thread. Every thread is joined before this
// returns. Work below `min_chunk` items per worker uses fewer workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace quintaros::crypto::detail {

inline size_t chunk_count(size_t n, unsigned workers, size_t min_chunk) {
  if (n == 0) return 1;
  const size_t by_size = std::max<size_t>(1, n / std::max<size_t>(1, min_chunk));
  return std::max<size_t>(1, std::min<size_t>(std::max(1u, workers), by_size));
}

template <class Fn>
void parallel_chunks(size_t n, size_t chunks, Fn&& fn) {
  const size_t per = chunks == 0 ? n : (n + chunks - 1) / chunks;
  std::vector<std::jthread> threads;
  threads.reserve(chunks > 0 ? chunks - 1 : 0);
  for (size_t c = 1; c < chunks; ++c) {
    const size_t begin = std::min(n, c * per), end = std::min(n, begin + per);
    threads.emplace_back([&fn, c, begin, end] { fn(c, begin, end); });
  }
  fn(size_t{0}, size_t{0}, std::min(n, per));
}

}  // namespace quintaros::crypto::detail
