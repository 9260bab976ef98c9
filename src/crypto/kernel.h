// Transaction kernels: the signed part of a transaction that proves its hidden amounts
// balance.
//
// A kernel's `excess` is r·H for the blinding difference r of the transaction, signed
// under H over the kernel message, so only the holder of r can make it. Bound kernels
// also carry a stealth excess e·B signed under B over the kernel stealth message, which
// chains the kernel message and so covers every other field.
//
// Checks answer yes/no or an absent value and carry no text: the callers choose the
// message. Everything here is pure and safe on any thread.
//
//   TxKernel k = kernel::make(KernelFeature::Plain, fee, 0, height, r);
//   kernel::add_stealth(k, e);
//   bool ok = k.check_shape() && k.verify_signature() && k.verified_stealth_excess();
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "crypto/commit.h"
#include "crypto/hash.h"
#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "crypto/schnorr_sig.h"
#include "types/bytes.h"
#include "types/record.h"

namespace quintaros::crypto {

// One byte in memory; the index is also the byte hashed into the kernel message.
enum class KernelFeature : uint8_t { Plain = 0, Coinbase = 1 };

// Why check_shape refused a kernel. No texts: no caller tells them apart.
enum class KernelShapeError : uint8_t { RewardOnPlain, FeeOnCoinbase, MalformedExcess };

std::string debug_string(KernelFeature f);  // "Plain" / "Coinbase"
std::string debug_string(KernelShapeError e);

struct TxKernel {
  KernelFeature feature = KernelFeature::Plain;
  uint64_t fee_darks = 0;     // 0 in a coinbase kernel
  uint64_t reward_darks = 0;  // 0 in a plain kernel
  uint64_t lock_height = 0;
  Commitment excess;          // r·H, a commitment to 0
  SchnorrSig excess_sig;      // under H over message()
  std::optional<types::Bytes32> stealth_excess;  // e·B
  std::optional<SchnorrSig> stealth_sig;  // under B over stealth_message()

  // In this order: FeeOnCoinbase / RewardOnPlain, then MalformedExcess when `excess`
  // does not decode. The identity passes (verify_signature refuses it); amounts are
  // not bounded here.
  std::expected<void, KernelShapeError> check_shape() const;

  // True only when `excess` decodes to a point other than the identity and
  // `excess_sig` is valid for it under H over message().
  bool verify_signature() const;

  // The decoded stealth excess when both stealth fields are present, it decodes and
  // `stealth_sig` is valid for it under B over stealth_message(); else none. The
  // identity is not refused.
  std::optional<Point> verified_stealth_excess() const;

  // hash_multi("quintaros:kernel:v2"; feature, fee, reward, lock height, excess).
  Digest message() const;
  // hash_multi("quintaros:kernel:stealth:v1"; message(), stored stealth_excess bytes).
  // Precondition: stealth_excess is present.
  Digest stealth_message() const;

  std::string debug_string() const;
  bool operator==(const TxKernel&) const = default;
};

inline constexpr std::string_view kKernelFeatureJsonNames[] = {"plain", "coinbase"};
inline constexpr std::string_view kKernelFeatureDebugNames[] = {"Plain", "Coinbase"};
inline constexpr types::EnumNames kKernelFeatureNames{"KernelFeature", kKernelFeatureJsonNames,
                                                      kKernelFeatureDebugNames};

// JSON object, array of values or binary, in this order. The stealth pair is defaulted,
// not only optional, so that an array of six values (a kernel made without binding)
// reads with both absent; they are still written, as null or 0 when absent.
constexpr auto describe(std::type_identity<TxKernel>) {
  using types::defaulted_field;
  using types::field;
  return types::record<TxKernel>("TxKernel", field("feature", &TxKernel::feature),
                                 field("fee_darks", &TxKernel::fee_darks),
                                 field("reward_darks", &TxKernel::reward_darks),
                                 field("lock_height", &TxKernel::lock_height), field("excess", &TxKernel::excess),
                                 field("excess_sig", &TxKernel::excess_sig),
                                 defaulted_field("stealth_excess", &TxKernel::stealth_excess),
                                 defaulted_field("stealth_sig", &TxKernel::stealth_sig));
}

namespace kernel {

// The kernel message from its fields; shared with transaction identifiers and body roots.
Digest message(KernelFeature feature, uint64_t fee_darks, uint64_t reward_darks, uint64_t lock_height,
               const Commitment& excess);
Digest stealth_message(const Digest& kernel_message, const types::Bytes32& stealth_excess);

// Σ outputs − Σ inputs + fee·B − reward·B, decoding each commitment in list order;
// none when any does not decode. For a balanced set this is the pure blinding
// difference (Σr_out − Σr_in)·H.
std::optional<Point> expected_excess(std::span<const Commitment> inputs, std::span<const Commitment> outputs,
                                     uint64_t fee_darks, uint64_t reward_darks);

// A kernel with excess r·H and its excess signature, no stealth pair. Constant time in r.
TxKernel make(KernelFeature feature, uint64_t fee_darks, uint64_t reward_darks, uint64_t lock_height,
              const Scalar& excess_blind);

// Sets the stealth pair: e·B and its signature over the kernel stealth message. Call
// once every other field is final, since the signature covers them. Constant time in e.
void add_stealth(TxKernel& k, const Scalar& stealth_secret);

}  // namespace kernel
}  // namespace quintaros::crypto

// JSON: "plain" / "coinbase" (or {"coinbase":null} when read); binary: the index as u32.
template <>
struct quintaros::types::Codec<quintaros::crypto::KernelFeature>
    : quintaros::types::UnitEnumCodec<quintaros::crypto::KernelFeature, quintaros::crypto::kKernelFeatureNames> {};
