// The Bulletproofs generator table: G_0..G_63 and H_0..H_63 for one party.
//
// Each sequence is read from SHAKE256("GeneratorsChain" || label), label being the
// byte 'G' or 'H' followed by the party index 0 as 32 bits little endian; every 64
// bytes of the stream become one generator by element derivation.
//
// The table is the only process-wide state of the crypto library: built on the first
// call of bp_gens() (concurrent first callers wait for the one builder), then shared
// read-only by all threads until exit.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "crypto/msm.h"
#include "crypto/ristretto.h"

namespace quintaros::crypto::rangeproof {

inline constexpr size_t kBits = 64;

namespace detail {
struct ProverTables;
}

struct BulletproofGens {
  BulletproofGens();
  ~BulletproofGens();
  BulletproofGens(const BulletproofGens&) = delete;
  BulletproofGens& operator=(const BulletproofGens&) = delete;

  std::array<Point, kBits> g;
  std::array<Point, kBits> h;
  // Fixed points of the verifier's one multiplication, in this order: B, H (the
  // Pedersen pair), G_0..G_63, H_0..H_63.
  FixedMsm verifier_msm;
  // The prover's tables of small multiples of the same points, in the same order.
  std::unique_ptr<const detail::ProverTables> prover_tables;
};

const BulletproofGens& bp_gens();

}  // namespace quintaros::crypto::rangeproof
