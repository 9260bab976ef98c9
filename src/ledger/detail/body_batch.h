// Every signature and range proof of a block body checked in two batches, before the
// ledger's ordered checks run. When the batches hold, the ordered checks skip the
// expensive calls (each would succeed); when they fail, or an item cannot even be put
// in a batch, the ordered checks make every call themselves, so the first failing item
// and its message are those of the single checks.
#pragma once

#include <vector>

#include "ledger/ledger_state.h"

namespace quintaros::ledger::detail {

struct BodyVerdict {
  bool holds = false;
  // With `holds` and binding: the kernels' verified stealth excesses, in kernel order.
  std::vector<crypto::Point> stealth_excesses;
};

// The kernel excess signatures (under H), the range proofs and sender signatures of
// the outputs, the inputs' signatures against the spent keys in `L` and, with
// `binding`, the input key signatures and the kernels' stealth signatures (under B).
// With `stateless` made for this body and binding, only the inputs are batched here.
// `points` are the body's own (BodyPoints::of(body)).
BodyVerdict verify_body_batch(const BlockBody& body, const BodyPoints& points, const LedgerState& L, bool binding,
                              types::ByteSpan context, unsigned workers, const BodyCryptoVerdict* stateless = nullptr);

}  // namespace quintaros::ledger::detail
