// Stealth outputs: making an output for an address, and finding one's own.
//
// The sender draws a fresh r, publishes R = r·B and derives a shared secret from r·A
// (A the receiver's scan key); the receiver finds the same secret from a·R. From it
// come the blind of the commitment, the one-time key offset ko (output key ko·B + S),
// the payload key and nonce and the view tag. Nobody but the holder of a links the
// output to the address; the holder of the spend secret s alone can spend it, with
// the one-time secret s + ko.
//
// Every secret temporary (r, the shared point and digest, blind, ko, the payload key
// and plaintext) is wiped before return; CreatedOutput and ScannedOutput wipe theirs
// when dropped. Secrets are multiplied in constant time only.
// Pure functions of their arguments and the system random source; safe on any thread.
//
//   auto made = stealth::create_output(address, 5000, memo, network_tag);
//   if (auto mine = stealth::scan_output(keys.scan_secret(), address.spend_public, made->output))
//     use(mine->value, mine->memo);
//
// A scan over many outputs decodes the spend key once:
//   const auto spend = Point::decode(address.spend_public);  // none: nothing can be ours
//   for (const Output& o : outputs) if (auto mine = stealth::scan_output(scan, *spend, o)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "crypto/crypto_error.h"
#include "crypto/keys.h"
#include "crypto/output.h"
#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "types/bytes.h"

namespace quintaros::crypto::stealth {

inline constexpr size_t kMemoBytes = 64;
inline constexpr size_t kPlaintextBytes = 8 + 32 + kMemoBytes;  // value, blind, memo
inline constexpr size_t kPayloadBytes = kPlaintextBytes + 16;    // and the tag

// What the sender keeps of an output it made; the secrets are wiped when dropped.
struct CreatedOutput {
  Output output;
  Scalar blind;             // enters the blinding sum behind the kernel excess
  Scalar ephemeral_secret;  // r; enters the secret behind the key balance
  uint64_t value = 0;

  CreatedOutput() = default;
  CreatedOutput(const CreatedOutput&) = default;
  CreatedOutput& operator=(const CreatedOutput&) = default;
  ~CreatedOutput();
};

// Makes a Plain output paying `value` to `address`. Only the first 64 bytes of `memo`
// are kept. `context` is the range-proof context (the chain's network tag).
// Errors: BadAddress when either key of the address is no point (before any random
// bytes are drawn); Encrypt when the system random source or the range proof fails.
std::expected<CreatedOutput, CryptoError> create_output(const Address& address, uint64_t value, types::ByteSpan memo,
                                                        types::ByteSpan context);

// The coinbase form: features Coinbase and an all-zero memo; otherwise as above.
std::expected<CreatedOutput, CryptoError> create_coinbase_output(const Address& address, uint64_t value,
                                                                 types::ByteSpan context);

// What a receiver learns from an output that is its own; the scalars are wiped when dropped.
struct ScannedOutput {
  uint64_t value = 0;
  Scalar blind;       // opens `commit` with value
  Scalar key_offset;  // ko
  std::string memo;   // UTF-8 (invalid sequences as U+FFFD), trailing U+0000 removed

  // The secret of output_pk: spend_secret + ko. The caller wipes the result.
  Scalar one_time_secret(const Scalar& spend_secret) const { return spend_secret + key_offset; }

  ScannedOutput() = default;
  ScannedOutput(const ScannedOutput&) = default;
  ScannedOutput& operator=(const ScannedOutput&) = default;
  ~ScannedOutput();
};

// The output's opening when it belongs to (scan_secret, spend_public); none for every
// mismatch or malformed field, never an error. Checks, in order: ephemeral_pk and
// spend_public decode, view tag, one-time key, payload tag, plaintext length, blind
// canonical, commitment opens. features, range_proof and sender_sig are not looked at.
// A foreign output costs one constant-time multiplication and two hashes in 255 of 256
// cases, when the view tag rejects it.
std::optional<ScannedOutput> scan_output(const Scalar& scan_secret, const types::Bytes32& spend_public,
                                         const Output& output);

// The same with the spend key already decoded: a wallet scanning many outputs decodes
// spend_public once (Point::decode) and passes the point to every call, saving one
// decode per output. The checks are the same, less the spend key's decode.
std::optional<ScannedOutput> scan_output(const Scalar& scan_secret, const Point& spend_key, const Output& output);

// The same for many outputs: out[i] is scan_output(scan_secret, spend_key, *outputs[i]).
// The ephemeral keys are decoded together and multiplied four at a time where the
// processor allows, so a wallet scans faster in chunks. out.size() must equal
// outputs.size().
void scan_outputs(const Scalar& scan_secret, const Point& spend_key, std::span<const Output* const> outputs,
                  std::span<std::optional<ScannedOutput>> out);

}  // namespace quintaros::crypto::stealth
