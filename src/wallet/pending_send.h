// A pending send as block scanning sees it: rebuilt from its sent history line.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "wallet/wallet_file.h"

namespace quintaros::wallet {

struct PendingSend {
  std::string txid;
  std::set<Commitment> spent;                   // the line's spent_commits
  std::optional<std::set<Commitment>> outputs;  // of the transaction in `raw`; none when unreadable

  static PendingSend of(const HistoryEntry& entry);
};

}  // namespace quintaros::wallet
