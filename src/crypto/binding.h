// Input binding: ties a spent input to the one-time key of the output it spends.
//
// The spender publishes an input key A = a·B and signs, under B, the input binding
// message of the input's commitment X and A with the secret a + c·k, where k is the
// one-time secret of the spent output (K = k·B) and c a coefficient hashed from A and K.
// The signature therefore verifies under A + c·K only: nobody without k can bind an
// input to K, and the coefficient stops A being chosen to cancel K.
// Pure; safe on any thread.
#pragma once

#include <optional>

#include "crypto/hash.h"
#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "crypto/schnorr_sig.h"
#include "types/bytes.h"

namespace quintaros::crypto::binding {

// c = wide reduction of hash_multi("quintaros:input:key:coeff:v1"; A, K, "0") || (.., "1").
Scalar coefficient(const types::Bytes32& input_key, const types::Bytes32& one_time_key);

// hash_multi("quintaros:input:bind:v1"; X, A); X is hashed as given, never decoded.
Digest message(const types::Bytes32& target, const types::Bytes32& input_key);

// A + c·K, none when either does not decode. Neither key is refused as the identity.
std::optional<Point> binding_key(const types::Bytes32& input_key, const types::Bytes32& one_time_key);

// True when `sig` is valid under B for binding_key(A, K) over message(X, A). False
// (never an error) for undecodable keys or a bad signature.
bool verify_input_key(const types::Bytes32& target, const types::Bytes32& input_key, const types::Bytes32& one_time_key,
                      const SchnorrSig& sig);

struct InputKey {
  types::Bytes32 input_key{};  // A = a·B
  SchnorrSig key_sig;
};

// The spender's side: A from the input secret a, K from the one-time secret k, and the
// signature with a + c·k. Constant time in a and k; the combined secret is wiped.
InputKey sign_input_key(const types::Bytes32& target, const Scalar& input_secret, const Scalar& one_time_secret);

}  // namespace quintaros::crypto::binding
