// Sending: record a built payment as a pending send, save, and only then submit it.
//
// The order is what keeps coins from being spent twice: the pending line (holding the
// payment's inputs) is durable before any byte reaches the node, so a run cut short
// anywhere after that leaves the inputs held until block scanning settles the line.
// A refusal by the node fails the line and releases its inputs; no answer keeps it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "types/clock.h"
#include "wallet/rpc_client.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {

inline constexpr size_t kMaxMemoBytes = 64;

struct SendOrder {
  std::string to;          // address text
  uint64_t amount = 0;     // darks
  uint64_t fee = 100'000;  // darks
  std::string memo;
};

// The whole `send`: decode, check the memo (at most 64 bytes: the payload holds no
// more), build, mark pending, submit, and print the result to `out`. Errors:
// "recipient address rejected: {}", the memo refusal, the builder's, the save's,
// "the node refused the payment; nothing was sent" (cause: the node's error),
// "no answer from the node; the payment stays pending and is offered again on the next
// sync" (cause: the failure), "the node answered for a different transaction; the
// payment stays pending".
Result<void> send_payment(Wallet& wallet, const NodeClient& node, const SendOrder& order, const types::Clock& clock,
                          std::FILE* out);

}  // namespace quintaros::wallet
