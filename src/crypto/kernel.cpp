/*
 * Builds transaction kernels and checks their shape and signatures. A kernel carries an excess
 * signed over generator H and, optionally, a stealth excess signed over generator B. The stealth
 * message hashes the kernel message, so the second signature is tied to the same fee, reward, lock
 * height and excess. Hence the order for building: make first, then add_stealth, with no change to
 * the signed fields afterwards.
 */
#include "crypto/kernel.h"

#include <fmt/format.h>

#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "types/fatal.h"

namespace quintaros::crypto {

namespace {

std::string bytes_debug(types::ByteSpan b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

}  // namespace

std::string debug_string(KernelFeature f) { return f == KernelFeature::Coinbase ? "Coinbase" : "Plain"; }

std::string debug_string(KernelShapeError e) {
  switch (e) {
    case KernelShapeError::RewardOnPlain: return "RewardOnPlain";
    case KernelShapeError::FeeOnCoinbase: return "FeeOnCoinbase";
    case KernelShapeError::MalformedExcess: return "MalformedExcess";
  }
  // Reached only by a value outside the enumerators.
  return "MalformedExcess";
}

// The feature rules come before the point decoding, so a kernel with several faults reports the
// fee or reward one. Signatures are not looked at here.
std::expected<void, KernelShapeError> TxKernel::check_shape() const {
  if (feature == KernelFeature::Coinbase && fee_darks != 0) return std::unexpected(KernelShapeError::FeeOnCoinbase);
  if (feature == KernelFeature::Plain && reward_darks != 0) return std::unexpected(KernelShapeError::RewardOnPlain);
  if (!Point::decode(excess.bytes)) return std::unexpected(KernelShapeError::MalformedExcess);
  return {};
}

bool TxKernel::verify_signature() const {
  auto p = Point::decode(excess.bytes);
  // The identity is 0*H, whose secret is known to everyone, so a signature under it would prove
  // nothing.
  if (!p || p->is_identity()) return false;
  Digest m = message();
  return schnorr::verify(*p, generator_h(), m, excess_sig);
}

// Gives nullopt alike for a missing field, an undecodable point and a failed signature; callers
// cannot tell these apart.
std::optional<Point> TxKernel::verified_stealth_excess() const {
  if (!stealth_excess || !stealth_sig) return std::nullopt;
  auto s = Point::decode(*stealth_excess);
  if (!s) return std::nullopt;
  Digest m2 = stealth_message();
  if (!schnorr::verify(*s, generator_b(), m2, *stealth_sig)) return std::nullopt;
  return s;
}

Digest TxKernel::message() const { return kernel::message(feature, fee_darks, reward_darks, lock_height, excess); }

Digest TxKernel::stealth_message() const {
  if (!stealth_excess) quintaros::types::fatal("stealth message of a kernel without a stealth excess");
  return kernel::stealth_message(message(), *stealth_excess);
}

std::string TxKernel::debug_string() const {
  // The qualifier is needed because this member's name hides the free debug_string overloads.
  return fmt::format(
      "TxKernel {{ feature: {}, fee_darks: {}, reward_darks: {}, lock_height: {}, excess: {}, excess_sig: {}, "
      "stealth_excess: {}, stealth_sig: {} }}",
      crypto::debug_string(feature), fee_darks, reward_darks, lock_height, excess.debug_string(),
      excess_sig.debug_string(), stealth_excess ? fmt::format("Some({})", bytes_debug(*stealth_excess)) : "None",
      stealth_sig ? fmt::format("Some({})", stealth_sig->debug_string()) : "None");
}

namespace kernel {

Digest message(KernelFeature feature, uint64_t fee_darks, uint64_t reward_darks, uint64_t lock_height,
               const Commitment& excess) {
  // A named local, because the span passed to hash_multi points at it during the call.
  const uint8_t f = static_cast<uint8_t>(feature);
  auto fee = types::le64(fee_darks), reward = types::le64(reward_darks), lock = types::le64(lock_height);
  return hash_multi("quintaros:kernel:v2", {std::span<const uint8_t>(&f, 1), fee, reward, lock, excess.bytes});
}

Digest stealth_message(const Digest& kernel_message, const types::Bytes32& stealth_excess) {
  return hash_multi("quintaros:kernel:stealth:v1", {kernel_message, stealth_excess});
}

std::optional<Point> expected_excess(std::span<const Commitment> inputs, std::span<const Commitment> outputs,
                                     uint64_t fee_darks, uint64_t reward_darks) {
  auto so = Commitment::sum(outputs);
  if (!so) return std::nullopt;
  auto si = Commitment::sum(inputs);
  if (!si) return std::nullopt;
  // In a balanced transaction the values cancel: inputs of 10, outputs of 9 and a fee of 1 give 9
  // - 10 + 1 = 0, leaving only the blinding part on H.
  return *so - *si + commit_public_value(fee_darks) - commit_public_value(reward_darks);
}

TxKernel make(KernelFeature feature, uint64_t fee_darks, uint64_t reward_darks, uint64_t lock_height,
              const Scalar& excess_blind) {
  TxKernel k;
  k.feature = feature;
  k.fee_darks = fee_darks;
  k.reward_darks = reward_darks;
  k.lock_height = lock_height;
  k.excess.bytes = mul_h(excess_blind).encode();
  // Signed last, since message() reads the fields set above.
  k.excess_sig = schnorr::sign(excess_blind, generator_h(), k.message());
  return k;
}

void add_stealth(TxKernel& k, const Scalar& stealth_secret) {
  k.stealth_excess = mul_base(stealth_secret).encode();
  // The stealth excess must already be set: stealth_message() is fatal without it.
  k.stealth_sig = schnorr::sign(stealth_secret, generator_b(), k.stealth_message());
}

}  // namespace kernel
}  // namespace quintaros::crypto
