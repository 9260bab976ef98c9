/*
 * Derives two chains of 64 points by hashing and lays them out behind B and H in one list, which
 * feeds both the verifier's multiplication and the prover's tables.
 */
#include "crypto/rangeproof_generators.h"

#include <string_view>
#include <vector>

#include "crypto/detail/rangeproof_msm.h"
#include "crypto/detail/rangeproof_tables.h"
#include "crypto/generators.h"
#include "crypto/sha3.h"
#include "types/bytes.h"

namespace quintaros::crypto::rangeproof {
namespace {

std::array<Point, kBits> generator_chain(uint8_t label) {
  constexpr std::string_view kDomain = "GeneratorsChain";
  types::Bytes input(kDomain.begin(), kDomain.end());
  input.push_back(label);
  const auto party = types::le32(0);
  input.insert(input.end(), party.begin(), party.end());

  // Each point takes its own 64 bytes of the 4096: out[1] comes from bytes 64 to 127.
  std::vector<uint8_t> stream(64 * kBits);
  shake256(input, stream);
  std::array<Point, kBits> out;
  for (size_t i = 0; i < kBits; ++i) {
    out[i] = Point::from_uniform_bytes(std::span<const uint8_t, 64>(stream.data() + 64 * i, 64));
  }
  return out;
}

// The order fixes the scalar positions used in batch verification: B at 0, H at 1, G_i at 2 + i,
// H_i at 66 + i.
std::vector<Point> verifier_points(const std::array<Point, kBits>& g, const std::array<Point, kBits>& h) {
  std::vector<Point> points;
  points.reserve(2 + 2 * kBits);
  points.push_back(generator_b());
  points.push_back(generator_h());
  points.insert(points.end(), g.begin(), g.end());
  points.insert(points.end(), h.begin(), h.end());
  return points;
}

}  // namespace

// Members are initialised in declaration order, so g and h must stay declared before the two
// members built from them.
BulletproofGens::BulletproofGens()
    : g(generator_chain('G')),
      h(generator_chain('H')),
      verifier_msm(verifier_points(g, h)),
      prover_tables(std::make_unique<const detail::ProverTables>(detail::ProverTables{
          detail::mul_tables(verifier_points(g, h))})) {}

BulletproofGens::~BulletproofGens() = default;

const BulletproofGens& bp_gens() {
  // A function-local static is built once; concurrent first callers block until done.
  static const BulletproofGens table;
  return table;
}

}  // namespace quintaros::crypto::rangeproof
