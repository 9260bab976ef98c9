// Output: the record of one new coin on the chain.
//
// It carries a Pedersen commitment to its amount with a range proof, a one-time owner
// key only the receiver can link to an address, a one-byte view tag for cheap
// scanning, an encrypted payload (amount, blind, memo) and a sender signature by the
// ephemeral key over everything else. Plain value; compared, copied and stored by
// value. stealth.h makes and finds outputs. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/commit.h"
#include "crypto/hash.h"
#include "crypto/rangeproof.h"
#include "crypto/schnorr_sig.h"
#include "types/bytes.h"
#include "types/record.h"

namespace quintaros::crypto {

// The index is also byte 0 of commitment_bytes.
enum class OutputFeature : uint8_t { Plain = 0, Coinbase = 1 };

std::string debug_string(OutputFeature f);  // "Plain" / "Coinbase"

struct Output {
  OutputFeature features = OutputFeature::Plain;
  Commitment commit;            // value·B + blind·H
  RangeProofBytes range_proof;  // 672 bytes when made here
  types::Bytes32 ephemeral_pk{};       // R = r·B
  types::Bytes32 output_pk{};          // one-time key ko·B + spend_public
  uint8_t view_tag = 0;
  types::Bytes payload;                // 120 bytes when made here
  SchnorrSig sender_sig;        // by r under B over sender_sig_message()

  // features (1 byte), commit, ephemeral_pk, output_pk, view_tag, range_proof bytes,
  // payload bytes; no length prefixes, no sender_sig. 98 + n + m bytes.
  types::Bytes commitment_bytes() const;

  // hash_multi("quintaros:output:sig:v2"; commitment_bytes()).
  Digest sender_sig_message() const;

  // False (never an error) when ephemeral_pk does not decode or the signature is
  // malformed or wrong.
  bool verify_sender_sig() const;

  std::string debug_string() const;
  bool operator==(const Output&) const = default;
};

inline constexpr std::string_view kOutputFeatureJsonNames[] = {"plain", "coinbase"};
inline constexpr std::string_view kOutputFeatureDebugNames[] = {"Plain", "Coinbase"};
inline constexpr types::EnumNames kOutputFeatureNames{"OutputFeature", kOutputFeatureJsonNames,
                                                      kOutputFeatureDebugNames};

// features and view_tag may be missing when read (Plain, 0); the rest is required.
constexpr auto describe(std::type_identity<Output>) {
  using types::defaulted_field;
  using types::field;
  return types::record<Output>("Output", defaulted_field("features", &Output::features),
                               field("commit", &Output::commit), field("range_proof", &Output::range_proof),
                               field("ephemeral_pk", &Output::ephemeral_pk), field("output_pk", &Output::output_pk),
                               defaulted_field("view_tag", &Output::view_tag), field("payload", &Output::payload),
                               field("sender_sig", &Output::sender_sig));
}

}  // namespace quintaros::crypto

// JSON: "plain" / "coinbase" (or {"coinbase":null} when read); binary: the index as u32.
template <>
struct quintaros::types::Codec<quintaros::crypto::OutputFeature>
    : quintaros::types::UnitEnumCodec<quintaros::crypto::OutputFeature, quintaros::crypto::kOutputFeatureNames> {};
