// A real devnet chain mined once per test binary: blocks 0 to 10 pay a payer, block 11
// holds the payer's payment of 5000 darks to the till with the memo "inv-7", block 12
// pays its reward to the till, block 13 to the payer again. Every block passes the full
// validation, so a test that spoils one field sees exactly that field refused.
#pragma once

#include <vector>

#include "consensus/blocks.h"
#include "support/mining.h"

namespace quintaros::till_app::testing {

inline constexpr uint64_t kPaidHeight = 11;
inline constexpr uint64_t kPaidDarks = 5000;

const quintaros::testing::Wallet& payer();
const quintaros::testing::Wallet& till_wallet();
const std::vector<consensus::Block>& mined_chain();

// Finds a new nonce for a changed header, so that only the change is wrong.
void resolve(consensus::Block& block);
// Moves the nonce on until the proof of work fails.
void spoil_pow(consensus::Block& block);

}  // namespace quintaros::till_app::testing
