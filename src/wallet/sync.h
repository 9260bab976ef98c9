// Chain synchronisation: fetch every block from a start height to the node's tip, check
// that the pages form one linked run that fits what the wallet saw before, and scan it.
//
// Before paging, the node's status must name this wallet's network and genesis and must
// not be loading its chain, and a pruned node must still hold the bodies from the start
// height. Every block must link to the one before it (prev_hash), across pages too; a
// break means the node reorganised while the wallet read, and the run starts again from
// the wallet's birth height, at most three times. Nothing is scanned before the last
// page is in, and nothing is saved when a check fails.
//
// `follow` runs one full sync, then holds a "scan_subscribe" stream open and syncs a short
// overlap window whenever the node reports a new tip.
//
// Threads: the caller's thread fetches the pages; with a thread limit above one,
// thread_limit - 1 workers, started and joined within each sync, read the pages and run
// the receive test on the pages already checked while later ones are fetched, a few
// page requests run ahead on threads and connections of their own (the caller uses a
// page only where the pages before it end), and the caller joins them all once the last
// page is in. The bookkeeping of the scan runs on the
// caller's thread after that, in run order, so what is recorded does not depend on the
// thread count or on where the node cuts its pages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "types/clock.h"
#include "wallet/rpc_client.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {

inline constexpr uint64_t kPageLimit = 128;
inline constexpr int kReorgRetries = 3;
inline constexpr uint64_t kFollowOverlap = 64;

struct SyncOptions {
  size_t thread_limit = 1;     // threads in all, the caller's included (see above)
  std::FILE* notices = nullptr;  // what the resubmission of pending sends has to say
  // With both set, a sync still paging after a few seconds writes a progress line there
  // every few seconds (types::ProgressMeter: blocks read of the node's tip, rate, time left).
  std::FILE* progress = nullptr;
  const types::Clock* clock = nullptr;
};

// The number of new owned outputs. The pages are fetched without the wallet's lock; the
// anchor check and the scan run under it, on the database as it is then. After a scan,
// pending sends that the run does not show spent are offered to the node again
// (resubmit_pending, send.h). Errors: the node's and the reader's, the checks' messages
// (see the .cpp's table), the lock's and the saves'.
Result<uint32_t> sync(Wallet& wallet, const NodeClient& node, uint64_t start_height, SyncOptions options = {});

// The follow start: scanned_to - 64 (saturating), but not below birth_height.
uint64_t follow_start(const WalletFile& f);

// Returns when the node ends the subscription (success) or on an error. `out` receives
// the progress lines.
Result<void> follow(Wallet& wallet, const NodeClient& node, std::FILE* out, SyncOptions options = {});

}  // namespace quintaros::wallet
