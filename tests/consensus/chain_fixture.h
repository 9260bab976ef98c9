// Devnet chains mined in tests with simulated time (60 s per block), wallets that find
// their coinbase outputs, and transactions that spend them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "consensus/chain.h"
#include "crypto/keys.h"
#include "crypto/stealth.h"
#include "ledger/tx.h"
#include "support/mining.h"

namespace quintaros::consensus::test_support {

using testing::extend_to;
using testing::mine_next;
using testing::solve;
using testing::time_at;
using testing::Wallet;

// An output of the chain that `wallet` can spend, with what scanning learnt of it.
struct Owned {
  crypto::Output output;
  crypto::stealth::ScannedOutput scanned;
  uint64_t height = 0;
};

// Every output in the chain's stored blocks that belongs to `wallet` and is unspent.
std::vector<Owned> owned_outputs(const Chain& chain, const Wallet& wallet);

// A one-input transaction paying `amount` to `to` and the change back to the spender,
// with `fee`. Without `bound`, the binding fields are left out, as a wallet from before
// the binding fork makes it.
ledger::tx::Transaction spend(const Wallet& from, const Owned& coin, const crypto::Address& to, uint64_t amount,
                              uint64_t fee, bool bound, types::NetworkId network);

}  // namespace quintaros::consensus::test_support
