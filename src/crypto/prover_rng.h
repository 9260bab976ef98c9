// The per-thread generator behind the range prover's random scalars (and the
// verifier's batching weight).
//
// Each thread owns a ChaCha20 generator keyed once from the system random source on
// its first use. Every refill re-keys from the stream (fast key erasure), so a later
// copy of the state says nothing about bytes already handed out. The state is wiped
// when the thread ends. There is deliberately no fixed-seed fallback: predictable
// prover scalars would reveal the committed amount.
#pragma once

#include <cstdint>
#include <span>

namespace quintaros::crypto {

// Fills `out` from the calling thread's generator. False, with `out` untouched, when
// the generator is not seeded yet and the system random source fails now; a later
// call tries to seed again.
[[nodiscard]] bool prover_random(std::span<uint8_t> out);

}  // namespace quintaros::crypto
