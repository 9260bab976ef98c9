// Randomness: the system source, and a per-thread generator for the prover's scalars.
#pragma once

#include <cstdint>
#include <span>

namespace quintaros::crypto {

// Fills `out` from the operating system's random source. False when it failed; the
// buffer is then left as it was.
[[nodiscard]] bool system_random(std::span<uint8_t> out);

// Tests only: while alive, system_random on this thread fails.
class ScopedRandomFailure {
 public:
  ScopedRandomFailure();
  ~ScopedRandomFailure();
  ScopedRandomFailure(const ScopedRandomFailure&) = delete;
  ScopedRandomFailure& operator=(const ScopedRandomFailure&) = delete;
};

}  // namespace quintaros::crypto
