#include "ledger/detail/body_batch.h"

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/rangeproof_batch.h"
#include "crypto/schnorr_batch.h"

namespace quintaros::ledger {
namespace detail {

using crypto::Point;

namespace {

std::optional<Point> decode(const Bytes32& b) { return Point::decode(std::span<const uint8_t, 32>(b)); }

// The items whose checks need no ledger state. False when some item cannot take part
// (its single check fails).
bool collect_stateless(const BlockBody& body, bool binding, crypto::schnorr::Batch& sigs,
                       std::vector<crypto::rangeproof::BatchItem>& proofs, std::vector<Point>& stealth) {
  const Point& B = crypto::generator_b();
  const Point& H = crypto::generator_h();
  for (const auto& k : body.kernels) {
    auto p = decode(k.excess.bytes);
    if (!p || p->is_identity()) return false;
    sigs.add(*p, H, k.message(), k.excess_sig);
  }
  proofs.reserve(body.outputs.size());
  for (const auto& o : body.outputs) {
    proofs.push_back({o.range_proof.bytes, &o.commit});
    auto r = decode(o.ephemeral_pk);
    if (!r) return false;
    sigs.add(*r, B, o.sender_sig_message(), o.sender_sig);
  }
  if (binding) {
    stealth.reserve(body.kernels.size());
    for (const auto& k : body.kernels) {
      if (!k.stealth_excess || !k.stealth_sig) return false;
      auto s = decode(*k.stealth_excess);
      if (!s) return false;
      sigs.add(*s, B, k.stealth_message(), *k.stealth_sig);
      stealth.push_back(*s);
    }
  }
  return true;
}

// The inputs' signatures against the keys they spend.
bool collect_inputs(const BlockBody& body, const LedgerState& L, bool binding, crypto::schnorr::Batch& sigs) {
  const Point& B = crypto::generator_b();
  for (const auto& in : body.inputs) {
    const UtxoEntry* entry = L.utxos.get(in.commit.bytes);
    if (!entry) return false;
    auto key = decode(entry->output_pk);
    if (!key) return false;
    sigs.add(*key, B, tx::input_message(in.commit), in.sig);
    if (binding) {
      if (!in.input_key || !in.key_sig) return false;
      auto p = crypto::binding::binding_key(*in.input_key, entry->output_pk);
      if (!p) return false;
      sigs.add(*p, B, crypto::binding::message(in.commit.bytes, *in.input_key), *in.key_sig);
    }
  }
  return true;
}

}  // namespace

BodyVerdict verify_body_batch(const BlockBody& body, const LedgerState& L, bool binding, ByteSpan context,
                              unsigned workers, const BodyCryptoVerdict* stateless) {
  BodyVerdict v;
  crypto::schnorr::Batch sigs;
  if (stateless && stateless->binding == binding) {
    if (!stateless->holds || !collect_inputs(body, L, binding, sigs) || !sigs.verify(workers)) return BodyVerdict{};
    return BodyVerdict{true, stateless->stealth_excesses};
  }
  std::vector<crypto::rangeproof::BatchItem> proofs;
  if (!collect_stateless(body, binding, sigs, proofs, v.stealth_excesses)) return BodyVerdict{};
  if (!collect_inputs(body, L, binding, sigs)) return BodyVerdict{};
  v.holds = crypto::rangeproof::verify_batch(proofs, context, workers) && sigs.verify(workers);
  if (!v.holds) v.stealth_excesses.clear();
  return v;
}

}  // namespace detail

BodyCryptoVerdict verify_body_crypto(const BlockBody& body, bool binding, ByteSpan context, unsigned workers) {
  BodyCryptoVerdict v;
  v.binding = binding;
  crypto::schnorr::Batch sigs;
  std::vector<crypto::rangeproof::BatchItem> proofs;
  if (!detail::collect_stateless(body, binding, sigs, proofs, v.stealth_excesses)) return BodyCryptoVerdict{{}, false, binding};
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
    formed = detail::collect_stateless(*bodies[i].body, bodies[i].binding, sigs, proofs, out[i].stealth_excesses);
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
