/*
 * Checks a block body's signatures and range proofs in batches instead of one by one.
 * BodyPoints::of first decodes the body's curve points together; the collectors then pair those
 * points with messages and signatures in a shared schnorr batch and a list of range proofs, and
 * one final call judges everything gathered. Checks that need no ledger can run early and leave a
 * BodyCryptoVerdict, which verify_body_batch later completes with the inputs' keys from the
 * ledger. A failed batch tells only that something failed, not which item, so false here is a
 * single answer for all that was collected. The body and its points must outlive the batch, since
 * the proof items hold pointers into both.
 */
#include "ledger/detail/body_batch.h"

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/rangeproof_batch.h"
#include "crypto/schnorr_batch.h"

namespace quintaros::ledger {

using crypto::Point;

// Works in two passes that must visit the fields in the same order: the first appends encodings,
// the second hands the decoded points back out through the running position `at`. A field added to
// one pass but not the other would shift every later point into the wrong list.
BodyPoints BodyPoints::of(const BlockBody& body) {
  // Every encoding in one list, so that one batch decodes them all.
  std::vector<std::array<uint8_t, 32>> encodings;
  // An upper bound, reached when every optional key is present: 2 outputs, 1 kernel and 3 inputs
  // give 6 + 2 + 6 = 14.
  encodings.reserve(3 * body.outputs.size() + 2 * body.kernels.size() + 2 * body.inputs.size());
  for (const auto& o : body.outputs) encodings.push_back(o.commit.bytes);
  for (const auto& o : body.outputs) encodings.push_back(o.output_pk);
  for (const auto& o : body.outputs) encodings.push_back(o.ephemeral_pk);
  for (const auto& k : body.kernels) encodings.push_back(k.excess.bytes);
  for (const auto& k : body.kernels) {
    if (k.stealth_excess) encodings.push_back(*k.stealth_excess);
  }
  for (const auto& in : body.inputs) encodings.push_back(in.commit.bytes);
  for (const auto& in : body.inputs) {
    if (in.input_key) encodings.push_back(*in.input_key);
  }
  std::vector<std::optional<Point>> decoded(encodings.size());
  Point::decode_batch(encodings, decoded);

  BodyPoints p;
  size_t at = 0;
  auto take = [&](size_t count) {
    std::vector<std::optional<Point>> out(std::make_move_iterator(decoded.begin() + static_cast<std::ptrdiff_t>(at)),
                                          std::make_move_iterator(decoded.begin() + static_cast<std::ptrdiff_t>(at + count)));
    at += count;
    return out;
  };
  p.output_commits = take(body.outputs.size());
  p.output_keys = take(body.outputs.size());
  p.ephemeral_keys = take(body.outputs.size());
  p.excesses = take(body.kernels.size());
  // One slot per kernel, although only kernels with a stealth excess took a place in the batch. If
  // kernels 0 and 2 of three have one, two decoded points are consumed and slot 1 stays empty, so
  // indexes still match the body's.
  p.stealth_excesses.resize(body.kernels.size());
  for (size_t i = 0; i < body.kernels.size(); ++i) {
    if (body.kernels[i].stealth_excess) p.stealth_excesses[i] = std::move(decoded[at++]);
  }
  p.input_commits = take(body.inputs.size());
  p.input_keys.resize(body.inputs.size());
  for (size_t i = 0; i < body.inputs.size(); ++i) {
    if (body.inputs[i].input_key) p.input_keys[i] = std::move(decoded[at++]);
  }
  return p;
}

// Compares counts only, not whether the points came from this body. Lists of optional fields are
// held to the full kernel and input counts because absent entries keep an empty slot.
bool BodyPoints::fits(const BlockBody& body) const {
  const size_t o = body.outputs.size(), k = body.kernels.size(), i = body.inputs.size();
  return output_commits.size() == o && output_keys.size() == o && ephemeral_keys.size() == o && excesses.size() == k &&
         stealth_excesses.size() == k && input_commits.size() == i && input_keys.size() == i;
}

namespace detail {

namespace {

// The items whose checks need no ledger state. False when some item cannot take part
// (its single check fails).
bool collect_stateless(const BlockBody& body, const BodyPoints& points, bool binding, crypto::schnorr::Batch& sigs,
                       std::vector<crypto::rangeproof::BatchItem>& proofs, std::vector<Point>& stealth) {
  const Point& B = crypto::generator_b();
  const Point& H = crypto::generator_h();
  for (size_t i = 0; i < body.kernels.size(); ++i) {
    const auto& p = points.excesses[i];
    // A kernel excess must decode and must not be the identity; the ephemeral and stealth keys
    // below only have to decode.
    if (!p || p->is_identity()) return false;
    sigs.add(*p, H, body.kernels[i].message(), body.kernels[i].excess_sig);
  }
  proofs.reserve(proofs.size() + body.outputs.size());
  for (size_t i = 0; i < body.outputs.size(); ++i) {
    const auto& o = body.outputs[i];
    const auto& v = points.output_commits[i];
    // A commitment that did not decode is passed on as a null point rather than rejected here.
    // Both pointers refer to the caller's objects, nothing is copied for them.
    proofs.push_back({o.range_proof.bytes, &o.commit, v ? &*v : nullptr});
    const auto& r = points.ephemeral_keys[i];
    if (!r) return false;
    sigs.add(*r, B, o.sender_sig_message(), o.sender_sig);
  }
  if (binding) {
    stealth.reserve(body.kernels.size());
    for (size_t i = 0; i < body.kernels.size(); ++i) {
      const auto& k = body.kernels[i];
      if (!k.stealth_excess || !k.stealth_sig) return false;
      const auto& s = points.stealth_excesses[i];
      if (!s) return false;
      sigs.add(*s, B, k.stealth_message(), *k.stealth_sig);
      // Pushed once per kernel with no gaps, so entry i belongs to kernel i. A false return can
      // leave this list and the batches partly filled, and callers then discard them.
      stealth.push_back(*s);
    }
  }
  return true;
}

// Input i's signatures (with binding, its key signature too) under the spent key
// `key`, decoded as `key_point`. False when the input lacks what the checks need.
bool add_input(const BlockBody& body, const BodyPoints& points, size_t i, bool binding, const types::Bytes32& key,
               const Point& key_point, crypto::schnorr::Batch& sigs) {
  const Point& B = crypto::generator_b();
  const auto& in = body.inputs[i];
  // Tested before anything is added, so a false return leaves `sigs` as it was. collect_spent
  // relies on this: it skips such an input and goes on using the same batch.
  if (binding && (!in.input_key || !in.key_sig || !points.input_keys[i])) return false;
  sigs.add(key_point, B, tx::input_message(in.commit), in.sig);
  if (binding) {
    // binding::binding_key on the points already decoded.
    const Point p = *points.input_keys[i] + key_point.mul_vartime(crypto::binding::coefficient(*in.input_key, key));
    sigs.add(p, B, crypto::binding::message(in.commit.bytes, *in.input_key), *in.key_sig);
  }
  return true;
}

// The inputs' signatures against the keys they spend in `L`, those keys decoded in one
// batch. An input whose signatures `verified` (a verdict's input_keys) already holds
// under the very key of its entry is left out.
bool collect_inputs(const BlockBody& body, const BodyPoints& points, const LedgerState& L, bool binding,
                    crypto::schnorr::Batch& sigs, std::span<const std::optional<types::Bytes32>> verified = {}) {
  std::vector<size_t> todo;
  std::vector<std::array<uint8_t, 32>> keys;
  todo.reserve(body.inputs.size());
  keys.reserve(body.inputs.size());
  for (size_t i = 0; i < body.inputs.size(); ++i) {
    const UtxoEntry* entry = L.utxos.get(body.inputs[i].commit.bytes);
    if (!entry) return false;
    // The stored key must equal the ledger's, not merely exist: a signature checked under another
    // key says nothing about this entry. With the default empty span no input is skipped.
    if (i < verified.size() && verified[i] && *verified[i] == entry->output_pk) continue;
    todo.push_back(i);
    keys.push_back(entry->output_pk);
  }
  std::vector<std::optional<Point>> decoded(keys.size());
  Point::decode_batch(keys, decoded);
  for (size_t k = 0; k < todo.size(); ++k) {
    if (!decoded[k] || !add_input(body, points, todo[k], binding, keys[k], *decoded[k], sigs)) return false;
  }
  return true;
}

// The inputs whose spent keys the caller knows ahead; `verified` says, per input, the
// key each was added under. An input that cannot take part is left to apply_block.
void collect_spent(const BlockBody& body, const BodyPoints& points, bool binding,
                   std::span<const std::optional<types::Bytes32>> spent_keys, crypto::schnorr::Batch& sigs,
                   std::vector<std::optional<types::Bytes32>>& verified) {
  verified.clear();
  // A list of the wrong length is ignored as a whole, leaving `verified` empty, so collect_inputs
  // later checks every input.
  if (spent_keys.size() != body.inputs.size()) return;
  std::vector<size_t> known;
  std::vector<std::array<uint8_t, 32>> keys;
  for (size_t i = 0; i < spent_keys.size(); ++i) {
    if (!spent_keys[i]) continue;
    known.push_back(i);
    keys.push_back(*spent_keys[i]);
  }
  if (known.empty()) return;
  std::vector<std::optional<Point>> decoded(keys.size());
  Point::decode_batch(keys, decoded);
  verified.resize(body.inputs.size());
  for (size_t k = 0; k < known.size(); ++k) {
    if (decoded[k] && add_input(body, points, known[k], binding, keys[k], *decoded[k], sigs)) {
      // Provisional: the input has only joined the batch, and the entry counts once that batch
      // holds.
      verified[known[k]] = keys[k];
    }
  }
}

}  // namespace

BodyVerdict verify_body_batch(const BlockBody& body, const BodyPoints& points, const LedgerState& L, bool binding,
                              types::ByteSpan context, unsigned workers, const BodyCryptoVerdict* stateless) {
  BodyVerdict v;
  crypto::schnorr::Batch sigs;
  // A verdict made under the other binding setting is passed over and the full check runs. Only
  // the setting is compared, so the caller must supply the verdict of this same body.
  if (stateless && stateless->binding == binding) {
    // The range proofs were covered by the earlier verdict, so the signature batch is verified
    // alone.
    if (!stateless->holds || !collect_inputs(body, points, L, binding, sigs, stateless->input_keys) ||
        !sigs.verify(workers)) {
      return BodyVerdict{};
    }
    return BodyVerdict{true, stateless->stealth_excesses};
  }
  std::vector<crypto::rangeproof::BatchItem> proofs;
  if (!collect_stateless(body, points, binding, sigs, proofs, v.stealth_excesses)) return BodyVerdict{};
  if (!collect_inputs(body, points, L, binding, sigs)) return BodyVerdict{};
  v.holds = crypto::rangeproof::verify_batch_with(proofs, context, sigs, workers);
  if (!v.holds) v.stealth_excesses.clear();
  return v;
}

}  // namespace detail

BodyCryptoVerdict verify_body_crypto(const BlockBody& body, bool binding, types::ByteSpan context, unsigned workers,
                                     std::span<const std::optional<types::Bytes32>> spent_keys) {
  BodyCryptoVerdict v;
  v.binding = binding;
  // Made before collecting because the proof items point into it; the verdict shares ownership, so
  // the points stay available with it.
  v.points = std::make_shared<const BodyPoints>(BodyPoints::of(body));
  crypto::schnorr::Batch sigs;
  std::vector<crypto::rangeproof::BatchItem> proofs;
  if (!detail::collect_stateless(body, *v.points, binding, sigs, proofs, v.stealth_excesses)) {
    v.stealth_excesses.clear();
    return v;
  }
  // These signatures join the same batch as the stateless items, so one that fails under its given
  // key makes the whole verdict false.
  detail::collect_spent(body, *v.points, binding, spent_keys, sigs, v.input_keys);
  v.holds = crypto::rangeproof::verify_batch_with(proofs, context, sigs, workers);
  if (!v.holds) {
    v.stealth_excesses.clear();
    v.input_keys.clear();
  }
  return v;
}

std::vector<BodyCryptoVerdict> verify_bodies_crypto(std::span<const BodyCryptoRequest> bodies, types::ByteSpan context,
                                                    unsigned workers) {
  std::vector<BodyCryptoVerdict> out(bodies.size());
  crypto::schnorr::Batch sigs;
  std::vector<crypto::rangeproof::BatchItem> proofs;
  bool formed = true;
  // Stops at the first body that cannot be collected, since the joint batch is then useless; later
  // bodies get their verdicts from the loop at the end.
  for (size_t i = 0; i < bodies.size() && formed; ++i) {
    out[i].binding = bodies[i].binding;
    out[i].points = std::make_shared<const BodyPoints>(BodyPoints::of(*bodies[i].body));
    formed = detail::collect_stateless(*bodies[i].body, *out[i].points, bodies[i].binding, sigs, proofs,
                                       out[i].stealth_excesses);
    if (formed) {
      detail::collect_spent(*bodies[i].body, *out[i].points, bodies[i].binding, bodies[i].spent_keys, sigs,
                            out[i].input_keys);
    }
  }
  if (formed && crypto::rangeproof::verify_batch_with(proofs, context, sigs, workers)) {
    for (auto& v : out) v.holds = true;
    return out;
  }
  // Some body fails: find which, each on its own.
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Replaces every verdict, including those half filled above. If only the second of three
    // bodies is bad, the first and third still come out holding.
    out[i] = verify_body_crypto(*bodies[i].body, bodies[i].binding, context, workers, bodies[i].spent_keys);
  }
  return out;
}

}  // namespace quintaros::ledger
