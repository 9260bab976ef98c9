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
inline constexpr std::string_view kNoAnswer =
    "no answer from the node; the payment stays pending, its coins held, and the next `sync` or `follow` submits it "
    "again";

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
// kNoAnswer (cause: the failure), "the node answered for a different transaction; the
// payment stays pending".
Result<void> send_payment(Wallet& wallet, const NodeClient& node, const SendOrder& order, const types::Clock& clock,
                          std::FILE* out);

// The parts of the node's refusals that say an input is spent (in its chain or by
// another payment in its mempool) or was never on its chain.
inline constexpr std::string_view kInputGone[] = {"does not exist in the UTXO set",
                                                  "another pending transaction already spends one of these inputs"};

// After a scan whose blocks spend `run_spent` and end at `run_tip`: offers each pending
// send again whose inputs no block of the run spends (a send the node lost with its
// mempool, one cut off between its save and its submission, one mined only on a branch
// that lost). A refusal because an input is spent or unknown fails the line and releases
// its coins, unless the node's tip has moved past the run (the send may be in the new
// block; the next sync settles it); one line on `notices` (when given) says so with the
// node's text. Other refusals and no answer keep the line pending. Errors: the release's
// save error.
Result<void> resubmit_pending(Wallet& wallet, const NodeClient& node, const std::set<Commitment>& run_spent,
                              uint64_t run_tip, std::FILE* notices);

}  // namespace quintaros::wallet
