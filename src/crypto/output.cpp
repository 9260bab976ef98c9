/*
 * Serializes an output into the bytes its sender signs, and checks that signature with the
 * output's own ephemeral key as the public key. Signing and verifying both depend on the exact
 * field order in commitment_bytes, so reordering fields invalidates existing signatures.
 */
#include "crypto/output.h"

#include <fmt/format.h>

#include "crypto/generators.h"
#include "crypto/ristretto.h"
#include "crypto/schnorr.h"

namespace quintaros::crypto {

std::string debug_string(OutputFeature f) { return f == OutputFeature::Coinbase ? "Coinbase" : "Plain"; }

types::Bytes Output::commitment_bytes() const {
  types::Bytes out;
  // 98 is the feature byte, three 32-byte values and the view tag. With a 672-byte proof and a
  // 120-byte payload the total is 890.
  out.reserve(98 + range_proof.bytes.size() + payload.size());
  out.push_back(static_cast<uint8_t>(features));
  out.insert(out.end(), commit.bytes.begin(), commit.bytes.end());
  out.insert(out.end(), ephemeral_pk.begin(), ephemeral_pk.end());
  out.insert(out.end(), output_pk.begin(), output_pk.end());
  out.push_back(view_tag);
  out.insert(out.end(), range_proof.bytes.begin(), range_proof.bytes.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Digest Output::sender_sig_message() const {
  const types::Bytes body = commitment_bytes();
  return hash_multi("quintaros:output:sig:v2", {body});
}

bool Output::verify_sender_sig() const {
  // The key arrives as raw bytes and may not be a valid point, so it is decoded before use.
  auto r = Point::decode(ephemeral_pk);
  if (!r) return false;
  return schnorr::verify(*r, generator_b(), sender_sig_message(), sender_sig);
}

std::string Output::debug_string() const {
  // Prints bytes as decimal numbers, such as [1, 255].
  auto list = [](types::ByteSpan b) { return fmt::format("[{}]", fmt::join(b, ", ")); };
  return fmt::format(
      "Output {{ features: {}, commit: {}, range_proof: {}, ephemeral_pk: {}, output_pk: {}, view_tag: {}, "
      "payload: {}, sender_sig: {} }}",
      crypto::debug_string(features), commit.debug_string(), range_proof.debug_string(), list(ephemeral_pk),
      list(output_pk), view_tag, list(payload), sender_sig.debug_string());
}

}  // namespace quintaros::crypto
