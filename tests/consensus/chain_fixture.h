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

namespace quintaros::consensus::test_support {

inline constexpr uint64_t kGenesisTime = 1'700'000'000;
inline constexpr uint64_t time_at(uint64_t height) { return kGenesisTime + 60 * (height + 1); }

struct Wallet {
  crypto::WalletKeys keys;
  crypto::Address address;
  static Wallet from_byte(uint8_t b);
};

// An output of the chain that `wallet` can spend, with what scanning learnt of it.
struct Owned {
  crypto::Output output;
  crypto::stealth::ScannedOutput scanned;
  uint64_t height = 0;
};

// Every output in the chain's stored blocks that belongs to `wallet` and is unspent.
std::vector<Owned> owned_outputs(const Chain& chain, const Wallet& wallet);

// A one-input transaction paying `amount` to `to` and the change back to the spender,
// with `fee`. With `bound`, carries full binding (input key, stealth pair).
ledger::tx::Transaction spend(const Wallet& from, const Owned& coin, const crypto::Address& to, uint64_t amount,
                              uint64_t fee, bool bound, types::NetworkId network);

// Finds a nonce for the header in place (all threads).
void solve(BlockHeader& header);

// The next block on `chain` with `txs`, mined at time_at(height), not applied.
Block mine_next(const Chain& chain, const crypto::Address& miner, const std::vector<ledger::tx::Transaction>& txs = {});

// Mines and applies blocks until the chain holds `count` blocks; fails the test on error.
void extend_to(Chain& chain, const crypto::Address& miner, uint64_t count);

}  // namespace quintaros::consensus::test_support
