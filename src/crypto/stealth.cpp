/*
 * Makes one-time outputs for an address and recognises them again with the receiver's scan key.
 * Both directions end in the same 32-byte shared secret, and the blind, key offset, payload key,
 * nonce and view tag are separate hashes of it, so a label or input changed on one side must
 * change on the other. Making runs through `make_output`, which the plain and coinbase entry
 * points share. Scanning has two stages: a cheap one that stops at the view tag, and
 * `scan_tagged`, which checks the rest and returns the opening. The batch scan does the first
 * stage over arrays and then calls the same second stage.
 */
#include "crypto/stealth.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/aead.h"
#include "crypto/detail/wide_hash.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/rangeproof.h"
#include "crypto/schnorr.h"
#include "types/fatal.h"
#include "types/json_string.h"

namespace quintaros::crypto::stealth {

namespace {

using Shared = types::SecretArray<32>;

// hash_multi("quintaros:stealth:shared:v2"; encoding of the Diffie-Hellman point).
Shared shared_of_encoding(const types::Bytes32& enc) {
  // Starts from encoded bytes rather than a point so that `scan_outputs`, which encodes its points
  // in a batch, derives exactly the secret that `shared_secret` gives for a single one.
  Digest d = hash_multi("quintaros:stealth:shared:v2", {enc});
  Shared out(d);
  types::secure_wipe(d.data(), d.size());
  return out;
}
Shared shared_secret(const Point& dh) {
  types::Bytes32 enc = dh.encode();
  Shared out = shared_of_encoding(enc);
  types::secure_wipe(enc.data(), enc.size());
  return out;
}

// The tag is published in the output. Hashing under a label of its own keeps that byte from
// telling anything about the blind, the offset or the payload key, which come from the same
// secret.
uint8_t view_tag_of(const Shared& shared) {
  Digest d = hash_multi("quintaros:stealth:viewtag:v3", {shared.span()});
  const uint8_t tag = d[0];
  types::secure_wipe(d.data(), d.size());
  return tag;
}

Scalar blind_of(const Shared& shared) { return detail::wide_hash_scalar("quintaros:stealth:blind:v2", {shared.span()}); }

Scalar key_offset_of(const Shared& shared) {
  return detail::wide_hash_scalar("quintaros:stealth:ko:v2", {shared.span()});
}

aead::Key aead_key_of(const Shared& shared) {
  Digest d = hash_multi("quintaros:stealth:aead:v2", {shared.span()});
  aead::Key key(d);
  types::secure_wipe(d.data(), d.size());
  return key;
}

// The nonce is derived, not stored, so the receiver can rebuild it. That is sound because the key
// comes from the same secret, and a fresh r gives each output its own secret: no key and nonce
// pair seals two payloads.
aead::Nonce nonce_of(const Shared& shared) {
  Digest d = hash_multi("quintaros:stealth:nonce:v2", {shared.span()});
  aead::Nonce nonce;
  std::copy_n(d.begin(), nonce.size(), nonce.begin());
  return nonce;
}

// Both address keys are decoded first, so a bad address costs no randomness and no proof. After
// that the order follows the data: r, the shared secret, the values derived from it, the sealed
// payload, and the signature at the end.
std::expected<CreatedOutput, CryptoError> make_output(const Address& address, uint64_t value, types::ByteSpan memo,
                                                      types::ByteSpan context, OutputFeature features) {
  const auto scan_key = Point::decode(address.scan_public);
  if (!scan_key) return std::unexpected(CryptoError::BadAddress);
  const auto spend_key = Point::decode(address.spend_public);
  if (!spend_key) return std::unexpected(CryptoError::BadAddress);

  // A 64-byte draw is reduced to a scalar because it is far wider than the group order, which
  // leaves no noticeable bias in r; reducing 32 bytes would favour some values.
  types::SecretArray<64> seed;
  if (!system_random(seed.span())) return std::unexpected(CryptoError::Encrypt);

  // Secrets go straight into `made`, whose destructor wipes them on every path.
  CreatedOutput made;
  made.value = value;
  made.ephemeral_secret = Scalar::from_wide(seed.span());
  const Scalar& r = made.ephemeral_secret;
  Output& out = made.output;
  out.features = features;
  out.ephemeral_pk = mul_base(r).encode();

  Point dh = scan_key->mul(r);
  detail::WipeOnExit wipe_dh(dh);
  const Shared shared = shared_secret(dh);

  made.blind = blind_of(shared);
  Scalar ko = key_offset_of(shared);
  detail::WipeOnExit wipe_ko(ko);
  // The receiver's spend secret s plus ko is the secret of this key, since (s + ko)·B = ko·B + S.
  // The sender knows ko but not s.
  out.output_pk = (mul_base(ko) + *spend_key).encode();

  // The commitment is taken from the prover's result, so proof and commitment belong to the same
  // value and blind. The scan later recomputes it from the payload.
  auto proven = rangeproof::prove(value, made.blind, context);
  if (!proven) return std::unexpected(CryptoError::Encrypt);
  out.commit = proven->commitment;
  out.range_proof = std::move(proven->proof);

  // Fixed layout of 104 bytes: value at 0 to 7, little-endian, blind at 8 to 39, memo at 40 to
  // 103. `scan_tagged` reads at the same offsets, so the two must change together.
  types::SecretArray<kPlaintextBytes> plain;
  const auto v = types::le64(value);
  std::copy(v.begin(), v.end(), plain.data());
  types::Bytes32 blind_bytes = made.blind.to_bytes();
  std::copy(blind_bytes.begin(), blind_bytes.end(), plain.data() + 8);
  types::secure_wipe(blind_bytes.data(), blind_bytes.size());
  // A longer memo is cut without notice; the rest of the field stays zero.
  std::copy_n(memo.begin(), std::min(memo.size(), kMemoBytes), plain.data() + 40);
  out.payload = aead::seal(aead_key_of(shared), nonce_of(shared), {}, plain.span());

  out.view_tag = view_tag_of(shared);
  // Signed last, because the message is built from `out` and its other fields must be final by
  // then. The key pair is r and the published R.
  out.sender_sig = schnorr::sign(r, generator_b(), out.sender_sig_message());
  return made;
}

}  // namespace

// The struct declares its copy operations and this destructor, so it has no implicit move: even
// std::move copies, and each copy wipes its own scalars.
CreatedOutput::~CreatedOutput() {
  blind.wipe();
  ephemeral_secret.wipe();
}

ScannedOutput::~ScannedOutput() {
  blind.wipe();
  key_offset.wipe();
}

std::expected<CreatedOutput, CryptoError> create_output(const Address& address, uint64_t value, types::ByteSpan memo,
                                                        types::ByteSpan context) {
  return make_output(address, value, memo, context, OutputFeature::Plain);
}

std::expected<CreatedOutput, CryptoError> create_coinbase_output(const Address& address, uint64_t value,
                                                                 types::ByteSpan context) {
  return make_output(address, value, {}, context, OutputFeature::Coinbase);
}

namespace {

// The shared secret of an output and whether its view tag is ours: the part of a scan
// every output pays for.
std::optional<Shared> tagged_secret(const Scalar& scan_secret, const Output& output) {
  const auto ephemeral = Point::decode(output.ephemeral_pk);
  if (!ephemeral) return std::nullopt;
  Point dh = ephemeral->mul(scan_secret);
  detail::WipeOnExit wipe_dh(dh);
  Shared shared = shared_secret(dh);
  // The tag is one byte, so about 1 in 256 foreign outputs match by chance. A match therefore
  // proves nothing yet, and `scan_tagged` has to run before the output counts as ours.
  if (view_tag_of(shared) != output.view_tag) return std::nullopt;
  return shared;
}

// The rest of a scan, for an output whose view tag matched.
std::optional<ScannedOutput> scan_tagged(const Shared& shared, const Point& spend_key, const Output& output) {
  ScannedOutput found;
  found.key_offset = key_offset_of(shared);
  // Rebuilds the one-time key from our spend key. This turns away the chance matches of the view
  // tag before the payload is opened.
  if ((mul_base(found.key_offset) + spend_key).encode() != output.output_pk) return std::nullopt;

  const auto plain = aead::open(aead_key_of(shared), nonce_of(shared), {}, output.payload);
  // The length check guards the fixed offsets below: the memo read ends at 40 + 64 = 104, exactly
  // kPlaintextBytes.
  if (!plain || plain->size() != kPlaintextBytes) return std::nullopt;
  const uint8_t* p = plain->data();
  found.value = types::read_le64(p);
  auto blind = Scalar::from_canonical(std::span<const uint8_t, 32>(p + 8, 32));
  if (!blind) return std::nullopt;
  found.blind = *blind;
  blind->wipe();
  // The payload is only the sender's word for value and blind. Recomputing the commitment ties
  // them to the published one; without this a wallet could count an amount that it cannot open and
  // spend.
  if (Commitment::create(found.value, found.blind) != output.commit) return std::nullopt;

  // The view has an explicit length, so zero bytes do not end it early. A memo "hi" arrives with
  // 62 zeros, which the loop below strips; a character cut in half at the 64-byte limit becomes
  // U+FFFD.
  found.memo = types::replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(p + 40), kMemoBytes));
  while (!found.memo.empty() && found.memo.back() == '\0') found.memo.pop_back();
  return found;
}

}  // namespace

std::optional<ScannedOutput> scan_output(const Scalar& scan_secret, const types::Bytes32& spend_public,
                                         const Output& output) {
  // The spend key is decoded only past the view tag, which most outputs (other
  // wallets') fail; a bad key refuses the output either way.
  const auto shared = tagged_secret(scan_secret, output);
  if (!shared) return std::nullopt;
  const auto spend_key = Point::decode(spend_public);
  if (!spend_key) return std::nullopt;
  return scan_tagged(*shared, *spend_key, output);
}

std::optional<ScannedOutput> scan_output(const Scalar& scan_secret, const Point& spend_key, const Output& output) {
  const auto shared = tagged_secret(scan_secret, output);
  if (!shared) return std::nullopt;
  return scan_tagged(*shared, spend_key, output);
}

// Undecodable ephemeral keys are dropped first, so the batch multiplication runs over a dense
// array. Results are then written back to the original positions.
void scan_outputs(const Scalar& scan_secret, const Point& spend_key, std::span<const Output* const> outputs,
                  std::span<std::optional<ScannedOutput>> out) {
  if (outputs.size() != out.size()) quintaros::types::fatal("scan_outputs: size mismatch");
  std::vector<types::Bytes32> keys(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) keys[i] = outputs[i]->ephemeral_pk;
  std::vector<std::optional<Point>> decoded(outputs.size());
  Point::decode_batch(keys, decoded);
  std::vector<Point> ephemeral;
  // Maps an index in the dense arrays to its index in `outputs`. With three outputs of which the
  // middle key does not decode, `ephemeral` has two points and `at` is {0, 2}.
  std::vector<size_t> at;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Cleared for every slot, since the last loop writes only where the view tag matches and a
    // reused buffer would otherwise keep old results.
    out[i].reset();
    if (!decoded[i]) continue;
    ephemeral.push_back(*decoded[i]);
    at.push_back(i);
  }
  std::vector<Point> dh(ephemeral.size());
  Point::mul_many(ephemeral, scan_secret, dh);
  std::vector<types::Bytes32> dh_bytes(dh.size());
  Point::batch_encode(dh, dh_bytes);
  // The points are as secret as the hashes made from them, and nothing reads them once they are
  // encoded.
  types::secure_wipe(dh.data(), dh.size() * sizeof(Point));
  for (size_t k = 0; k < dh.size(); ++k) {
    const Shared shared = shared_of_encoding(dh_bytes[k]);
    const Output& o = *outputs[at[k]];
    if (view_tag_of(shared) == o.view_tag) out[at[k]] = scan_tagged(shared, spend_key, o);
  }
  types::secure_wipe(dh_bytes.data(), dh_bytes.size() * sizeof(types::Bytes32));
}

}  // namespace quintaros::crypto::stealth
