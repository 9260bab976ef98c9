// Valid devnet transactions and blocks made with the real cryptography: stealth outputs
// with range proofs, signed kernels with stealth excesses, signed and bound inputs, and
// offsets that make both balances hold. Tests break one field of a valid object at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "crypto/scalar.h"
#include "ledger/ledger_state.h"

namespace quintaros::ledger::testing {

inline constexpr std::string_view kDevnetTag = network_rules(types::NetworkId::Devnet).network_tag;
inline types::ByteSpan devnet_context() { return types::as_bytes(kDevnetTag); }

inline constexpr uint64_t kSubsidy = 50 * 100'000'000ull;

// A coin the fixture can spend.
struct Coin {
  crypto::Output output;
  crypto::Scalar blind;
  crypto::Scalar one_time_secret;
  uint64_t value = 0;
};

struct TxOptions {
  bool bind = true;            // input keys, key signatures, stealth excess, stealth offset
  bool kernel_offset = false;  // move part of the blind into the kernel offset
  uint64_t fee = 0;
  uint64_t lock_height = 0;
  bool coinbase_flag = false;  // make the outputs Coinbase-flagged
  crypto::Scalar excess_shift{};// added to the kernel's blind (balance it elsewhere)
};

// A fresh deterministic scalar (the fixture's own counter through a tagged hash).
crypto::Scalar test_scalar();

class ChainFixture {
 public:
  ChainFixture();

  LedgerState ledger = LedgerState::for_network(types::NetworkId::Devnet);
  crypto::WalletKeys wallet;

  // A coinbase transaction for height h paying `reward`; its coin is appended to `made`.
  // `excess_shift` is added to the kernel's blind, so the kernel no longer opens the output.
  Transaction coinbase_tx(uint64_t h, uint64_t reward, bool bind, std::vector<Coin>* made = nullptr,
                          const crypto::Scalar& excess_shift = crypto::Scalar::zero()) const;

  // Spends `inputs` into outputs of `values` (their sum plus the fee must equal the
  // inputs' sum); the new coins are appended to `made`.
  Transaction spend_tx(const std::vector<Coin>& inputs, const std::vector<uint64_t>& values, const TxOptions& options,
                       std::vector<Coin>* made = nullptr) const;

  // The coinbase for the ledger's next height plus `txs`, merged and canonicalised.
  // reward: the subsidy, or the fees when the subsidy is 0.
  BlockBody next_body(const std::vector<Transaction>& txs, uint64_t subsidy = kSubsidy,
                      std::vector<Coin>* coinbase = nullptr) const;

  // Applies next_body(txs) and records the coinbase coin in `coinbase_coins` (with its height).
  void mine(const std::vector<Transaction>& txs = {}, uint64_t subsidy = kSubsidy);
  // Mines empty blocks until the ledger is at height h.
  void mine_to(uint64_t h);

  struct Mined {
    Coin coin;
    uint64_t height;
  };
  std::vector<Mined> coinbase_coins;
  // The first coinbase coin that is mature at height h.
  Coin mature_coin(uint64_t h);
};

// Concatenates the transactions, sums their offsets modulo the group order and
// canonicalises.
BlockBody merge(const std::vector<Transaction>& txs);

}  // namespace quintaros::ledger::testing
