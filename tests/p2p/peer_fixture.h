// Sample chain records for peer messages: a devnet block from a real template (a coinbase
// output with its range proof, a kernel), copies of it at other heights, and a
// transaction made of its parts. Nothing here needs a valid proof of work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/blocks.h"
#include "ledger/tx.h"
#include "p2p/messages.h"

namespace quintaros::p2p::testing {

// The first devnet block template (unsolved), built once.
const consensus::Block& sample_block();
// sample_block() with its header height set to `height`.
consensus::Block block_at(uint64_t height);
// Consecutive blocks from `from`.
std::vector<consensus::Block> blocks_from(uint64_t from, size_t count);
// The sample block's outputs and kernels as one transaction.
ledger::tx::Transaction sample_tx();

// A hex text of 64 digits made of one repeated digit.
inline std::string hex64(char digit) { return std::string(64, digit); }

}  // namespace quintaros::p2p::testing
