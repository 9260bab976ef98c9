// Devnet chains for the store's tests and benchmarks: mined with simulated time (one
// block a minute from a fixed past start, so a real clock never finds them early), with
// transactions that spend matured coinbase outputs once the chain is long enough.
#pragma once

#include <cstdint>
#include <vector>

#include "consensus/chain.h"
#include "crypto/keys.h"
#include "ledger/tx.h"

namespace quintaros::storage::test_support {

inline constexpr uint64_t kStartTime = 1'700'000'000;
constexpr uint64_t time_at(uint64_t height) { return kStartTime + 60 * (height + 1); }

struct Wallet {
  crypto::WalletKeys keys;
  crypto::Address address;
  static Wallet from_byte(uint8_t b);
};

// The next block on `chain` paying `miner`, with `txs`, mined at time_at(next height);
// not applied. `salt` varies the timestamp by that many seconds, for a competing branch.
consensus::Block mine_next(const consensus::Chain& chain, const crypto::Address& miner,
                           const std::vector<ledger::tx::Transaction>& txs = {}, uint64_t salt = 0);

// Mines and applies blocks until `chain` holds `count`. With `with_txs`, every block
// from the binding fork on also carries one transaction from `miner_wallet` to itself
// that spends its oldest matured coinbase output.
void extend_to(consensus::Chain& chain, const Wallet& miner_wallet, uint64_t count, bool with_txs = false,
               uint64_t salt = 0);

// A devnet chain of `count` blocks, mined once per process for each (count, with_txs)
// and copied out afterwards.
const consensus::Chain& devnet_chain(uint64_t count, bool with_txs = false);

}  // namespace quintaros::storage::test_support
