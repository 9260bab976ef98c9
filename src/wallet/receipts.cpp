// Receipts for the wallet's own outputs and history lines.
#include <fmt/format.h>

#include "wallet/text.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {

namespace {

// Prefixes are typed by people: blanks around them and upper-case hex are forgiven.
std::string normalised(std::string_view query) {
  std::string q(types::trim_white_space(query));
  for (char& c : q)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return q;
}

}  // namespace

Result<receipt::PaymentReceipt> Wallet::prove_output(std::string_view query) const {
  const std::string q = normalised(query);
  for (const OwnedOutput& o : file_.outputs) {
    const std::string commit = o.commit.to_hex();
    if (!commit.starts_with(q)) continue;
    receipt::PaymentReceipt r;
    r.kind = o.is_coinbase ? "mined" : "received";
    r.address = address_string();
    r.amount_darks = o.value;
    r.memo = o.memo;
    r.commit = commit;
    r.blind = o.blind_hex;
    r.height = o.height;
    for (const HistoryEntry& h : file_.history) {
      if (h.txid == commit) {
        r.timestamp = h.timestamp;
        break;
      }
    }
    receipt::sign_receipt(*keys_, r);
    return r;
  }
  return std::unexpected(types::Error("no owned output matches that commitment"));
}

Result<receipt::PaymentReceipt> Wallet::prove_history(std::string_view query) const {
  const std::string q = normalised(query);
  for (const HistoryEntry& h : file_.history) {
    if (!h.txid.starts_with(q)) continue;
    if (h.direction != Direction::Sent) return prove_output(h.txid);
    // A receipt states a payment; a refused or failed send made none.
    if (h.failed && h.quarantined)
      return std::unexpected(types::Error(fmt::format(
          "the node refused send {}, so it paid nothing and its coins were released; no receipt is made", h.txid)));
    if (h.failed)
      return std::unexpected(types::Error(fmt::format(
          "send {} failed: its coins were spent by another transaction, so it paid nothing; no receipt is made",
          h.txid)));
    // Wallets before this one recorded every send with amount 0 and no memo; a receipt
    // for such a line would sign a payment of nothing.
    if (h.amount == 0)
      return std::unexpected(types::Error(fmt::format(
          "the history line of send {} records no amount (sends recorded by earlier versions of this wallet kept "
          "none), so a receipt for it would state a payment of 0.00000000 TAVRO; no receipt is made",
          h.txid)));
    receipt::PaymentReceipt r;
    r.kind = "sent";
    r.address = address_string();
    r.amount_darks = h.amount;
    r.memo = h.memo;
    r.commit = h.txid;
    r.blind = "";
    r.height = h.height.value_or(0);
    r.timestamp = h.timestamp;
    receipt::sign_receipt(*keys_, r);
    return r;
  }
  return std::unexpected(types::Error("no history entry matches"));
}

}  // namespace quintaros::wallet
