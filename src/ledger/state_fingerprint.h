// One digest of a whole ledger state, by which chain storage and the node recognise a
// stored state they wrote. Independent of the set's leaf version (it always uses the v2
// root). Costs two hashes per unspent output: computed when a state is stored or
// checked, not per block.
#pragma once

#include "types/hash256.h"

namespace quintaros::ledger {
struct LedgerState;
}

namespace quintaros::ledger::state_fingerprint {

types::Hash256 state_fingerprint(const LedgerState& ledger);

}  // namespace quintaros::ledger::state_fingerprint
