#include "ledger/detail/body_batch.h"

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/rangeproof_batch.h"
#include "crypto/schnorr_batch.h"

namespace quintaros::ledger {

using crypto::Point;

BodyPoints BodyPoints::of(const BlockBody& body) {
  // Every encoding in one list, so that one batch decodes them all.
  std::vector<std::array<uint8_t, 32>> encodings;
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
    if (!p || p->is_identity()) return false;
    sigs.add(*p, H, body.kernels[i].message(), body.kernels[i].excess_sig);
  }
  proofs.reserve(proofs.size() + body.outputs.size());
  for (size_t i = 0; i < body.outputs.size(); ++i) {
    const auto& o = body.outputs[i];
    const auto& v = points.output_commits[i];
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
      stealth.push_back(*s);
    }
  }
  return true;
}

// The inputs' signatures against the keys they spend, those keys decoded in one batch.
bool collect_inputs(const BlockBody& body, const BodyPoints& points, const LedgerState& L, bool binding,
                    crypto::schnorr::Batch& sigs) {
  const Point& B = crypto::generator_b();
  std::vector<const UtxoEntry*> entries;
  std::vector<std::array<uint8_t, 32>> keys;
  entries.reserve(body.inputs.size());
  keys.reserve(body.inputs.size());
  for (const auto& in : body.inputs) {
    const UtxoEntry* entry = L.utxos.get(in.commit.bytes);
    if (!entry) return false;
    entries.push_back(entry);
    keys.push_back(entry->output_pk);
  }
  std::vector<std::optional<Point>> decoded(keys.size());
  Point::decode_batch(keys, decoded);
  for (size_t i = 0; i < body.inputs.size(); ++i) {
    const auto& in = body.inputs[i];
    const auto& key = decoded[i];
    if (!key) return false;
    sigs.add(*key, B, tx::input_message(in.commit), in.sig);
    if (binding) {
      if (!in.input_key || !in.key_sig || !points.input_keys[i]) return false;
      // binding::binding_key on the points already decoded.
      const Point p =
          *points.input_keys[i] + key->mul_vartime(crypto::binding::coefficient(*in.input_key, entries[i]->output_pk));
      sigs.add(p, B, crypto::binding::message(in.commit.bytes, *in.input_key), *in.key_sig);
    }
  }
  return true;
}

}  // namespace

BodyVerdict verify_body_batch(const BlockBody& body, const BodyPoints& points, const LedgerState& L, bool binding,
                              ByteSpan context, unsigned workers, const BodyCryptoVerdict* stateless) {
  BodyVerdict v;
  crypto::schnorr::Batch sigs;
  if (stateless && stateless->binding == binding) {
    if (!stateless->holds || !collect_inputs(body, points, L, binding, sigs) || !sigs.verify(workers)) {
      return BodyVerdict{};
    }
    return BodyVerdict{true, stateless->stealth_excesses};
  }
  std::vector<crypto::rangeproof::BatchItem> proofs;
  if (!collect_stateless(body, points, binding, sigs, proofs, v.stealth_excesses)) return BodyVerdict{};
  if (!collect_inputs(body, points, L, binding, sigs)) return BodyVerdict{};
  v.holds = crypto::rangeproof::verify_batch(proofs, context, workers) && sigs.verify(workers);
  if (!v.holds) v.stealth_excesses.clear();
  return v;
}

}  // namespace detail

BodyCryptoVerdict verify_body_crypto(const BlockBody& body, bool binding, ByteSpan context, unsigned workers) {
  BodyCryptoVerdict v;
  v.binding = binding;
  v.points = std::make_shared<const BodyPoints>(BodyPoints::of(body));
  crypto::schnorr::Batch sigs;
  std::vector<crypto::rangeproof::BatchItem> proofs;
  if (!detail::collect_stateless(body, *v.points, binding, sigs, proofs, v.stealth_excesses)) {
    v.stealth_excesses.clear();
    return v;
  }
  v.holds = crypto::rangeproof::verify_batch(proofs, context, workers) && sigs.verify(workers);
  if (!v.holds) v.stealth_excesses.clear();
  return v;
}

std::vector<BodyCryptoVerdict> verify_bodies_crypto(std::span<const BodyCryptoRequest> bodies, ByteSpan context,
                                                    unsigned workers) {
  std::vector<BodyCryptoVerdict> out(bodies.size());
  crypto::schnorr::Batch sigs;
  std::vector<crypto::rangeproof::BatchItem> proofs;
  bool formed = true;
  for (size_t i = 0; i < bodies.size() && formed; ++i) {
    out[i].binding = bodies[i].binding;
    out[i].points = std::make_shared<const BodyPoints>(BodyPoints::of(*bodies[i].body));
    formed = detail::collect_stateless(*bodies[i].body, *out[i].points, bodies[i].binding, sigs, proofs,
                                       out[i].stealth_excesses);
  }
  if (formed && crypto::rangeproof::verify_batch(proofs, context, workers) && sigs.verify(workers)) {
    for (auto& v : out) v.holds = true;
    return out;
  }
  // Some body fails: find which, each on its own.
  for (size_t i = 0; i < bodies.size(); ++i) {
    out[i] = verify_body_crypto(*bodies[i].body, bodies[i].binding, context, workers);
  }
  return out;
}

}  // namespace quintaros::ledger
