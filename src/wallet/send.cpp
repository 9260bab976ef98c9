/*
 * Carries a payment from chosen coins to a settled outcome. send_payment builds the transaction
 * and records it under one wallet lock, lets the lock go, then submits. resubmit_pending later
 * replays the transaction from the JSON kept in its history line. Both end a refused send through
 * release_sends, and both free coins only when the error kind is NodeError, because any other
 * failure leaves open whether the node took the transaction. The state they share is the wallet
 * file's outputs and history, changed and saved under that lock.
 */
#include "wallet/send.h"

#include <fmt/format.h>

#include "ledger/tx.h"
#include "rpc/chain_results.h"
#include "rpc/node_results.h"
#include "types/amount.h"
#include "types/json_partial.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"
#include "wallet/text.h"

namespace quintaros::wallet {

// Inputs are matched to owned outputs by commitment, and one the wallet does not own is passed
// over. A second call with the same transaction adds no history line, but still sets the spent
// flags and saves.
Result<void> Wallet::mark_pending_spend(const ledger::tx::Transaction& tx, uint64_t now_unix, uint64_t amount,
                                        std::string_view memo) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  std::set<Commitment> inputs;
  for (const auto& in : tx.inputs) inputs.insert(in.commit);
  for (OwnedOutput& o : file_.outputs)
    if (inputs.contains(o.commit)) o.spent = true;
  const std::string txid = tx.txid().to_string();
  const bool known = std::any_of(file_.history.begin(), file_.history.end(),
                                 [&](const HistoryEntry& h) { return h.txid == txid; });
  if (!known) {
    HistoryEntry h;
    h.direction = Direction::Sent;
    h.amount = amount;
    h.memo = std::string(memo);
    // The recorded fee is the sum over the kernels: two kernels of 60'000 and 40'000 give 100'000.
    for (const auto& k : tx.kernels) h.fee += k.fee_darks;
    h.txid = txid;
    h.timestamp = now_unix;
    for (const auto& in : tx.inputs) h.spent_commits.push_back(in.commit);
    // resubmit_pending parses this text back and compares its txid with the line's; a line without
    // it is never offered again.
    h.raw = types::to_json_string(tx);
    file_.history.insert(file_.history.begin(), std::move(h));
  }
  return save();
}

// Succeeds without saving when no pending send has this txid, so a line already failed or settled
// is left alone and its coins are not touched.
Result<void> Wallet::release_sends(std::string_view txid, const std::set<Commitment>& inputs) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  // Copies taken before the first change: if the save fails, they put memory back, so the send is
  // still pending and its inputs still held.
  std::vector<HistoryEntry> history = file_.history;
  std::vector<OwnedOutput> outputs = file_.outputs;
  bool matched = false;
  for (HistoryEntry& h : file_.history) {
    if (h.is_pending_send() && h.txid == txid) {
      h.quarantined = true;
      h.failed = true;
      matched = true;
    }
  }
  if (!matched) return {};
  // Asked for after the flags are set, so that the entry is seen as failed. Coins that another
  // pending send holds must stay spent: with inputs A and B, and B in `held`, only A becomes
  // spendable.
  const auto held = pending_input_commits();
  for (OwnedOutput& o : file_.outputs)
    if (inputs.contains(o.commit) && !held.contains(o.commit)) o.spent = false;
  if (auto saved = save(); !saved) {
    file_.history = std::move(history);
    file_.outputs = std::move(outputs);
    return saved;
  }
  return {};
}

// The address and the memo are checked before the lock is taken, so an order rejected there leaves
// the wallet unchanged.
Result<void> send_payment(Wallet& wallet, const NodeClient& node, const SendOrder& order, const types::Clock& clock,
                          std::FILE* out) {
  auto to = crypto::Address::decode(order.to);
  if (!to) return std::unexpected(types::Error(fmt::format("recipient address rejected: {}", crypto::message(to.error()))));
  // The payload carries 64 bytes of memo; a longer one would reach the payee cut short.
  if (order.memo.size() > kMaxMemoBytes)
    return std::unexpected(types::Error(fmt::format(
        "the memo is {} bytes; a payment carries at most {} bytes of memo. Shorten it (an invoice reference fits)",
        order.memo.size(), kMaxMemoBytes)));
  std::optional<ledger::tx::Transaction> tx;
  {
    // Coins are chosen from the database as it is now, and held by the pending line
    // before another run can choose: both under one lock.
    auto guard = wallet.lock();
    // mark_pending_spend calls lock() again while this guard lives, so the lock has to allow
    // nesting. The guard ends with the block, before the node is called, so a slow node does not
    // keep the wallet locked.
    if (!guard) return std::unexpected(guard.error());
    auto built = wallet.create_payment(*to, order.amount, order.fee, types::as_bytes(order.memo));
    if (!built) return std::unexpected(built.error());
    tx = std::move(*built);
    if (auto marked = wallet.mark_pending_spend(*tx, clock.now_unix(), order.amount, order.memo); !marked)
      return marked;
  }
  const std::string txid = tx->txid().to_string();

  auto answer = node.call("submit_tx", types::JsonAny::object({{"tx", types::to_json_any(*tx)}}));
  if (!answer) {
    // Freeing the coins after any other kind of failure could let a second payment spend inputs
    // the node has already accepted.
    if (answer.error().kind == RpcError::Kind::NodeError) {
      std::set<Commitment> inputs;
      for (const auto& in : tx->inputs) inputs.insert(in.commit);
      if (auto released = wallet.release_sends(txid, inputs); !released) return released;
      return std::unexpected(
          types::Error(answer.error().message).context("the node refused the payment; nothing was sent"));
    }
    return std::unexpected(types::Error(answer.error().message)
                               .context(std::string(kNoAnswer)));
  }
  // A reply that cannot be read counts as a mismatch too; neither case proves a refusal, so
  // nothing is released.
  if (auto accepted = types::from_json_any<rpc::SubmitTxResult>(*answer); !accepted || accepted->txid != txid)
    return std::unexpected(types::Error("the node answered for a different transaction; the payment stays pending"));

  fmt::print(out, "sent........... {}\n", types::Amount{order.amount});
  fmt::print(out, "fee (burned)... {}\n", types::Amount{order.fee});
  fmt::print(out, "txid........... {}\n", txid);
  fmt::print(out, "node........... {}\n", answer->dump());
  fmt::print(out, "\nThe transaction is in the mempool until a block is mined.\n");
  return {};
}

namespace {

// The tip the node's admission judges against: the chain in memory, which its headers
// page names. "status" names only the tip its last save kept, which may be a block
// behind while a save runs; it serves for a node without the headers page.
std::optional<uint64_t> admission_tip(const NodeClient& node) {
  // One header is enough, since only the reply's tip height is read. A failed call or a reply
  // without that height falls through to "status".
  if (auto page = node.call("get_headers", types::JsonAny::object({{"limit", types::JsonAny(uint64_t{1})}}))) {
    const auto headers = types::read_partial<rpc::HeadersResult>(*page, &rpc::HeadersResult::tip_height);
    if (headers.has(&rpc::HeadersResult::tip_height)) return headers.value.tip_height;
  }
  auto reply = node.call("status", types::JsonAny::object({}));
  if (!reply) return std::nullopt;
  const auto status = types::read_partial<rpc::StatusResult>(*reply, &rpc::StatusResult::tip_height);
  if (!status.has(&rpc::StatusResult::tip_height)) return std::nullopt;
  return status.value.tip_height;
}

}  // namespace

Result<void> resubmit_pending(Wallet& wallet, const NodeClient& node, const std::set<Commitment>& run_spent,
                              uint64_t run_tip, std::FILE* notices) {
  struct Offer {
    std::string txid;
    ledger::tx::Transaction tx;
  };
  // Gathered as copies before the first call, because release_sends changes the history and, on a
  // failed save, replaces it.
  std::vector<Offer> offers;
  for (const HistoryEntry& h : wallet.file().history) {
    if (!h.is_pending_send() || !h.raw || h.spent_commits.empty()) continue;
    // One input spent by the run is enough to skip the send: it was either mined or can no longer
    // be, and offering it again would only bring a refusal.
    if (std::any_of(h.spent_commits.begin(), h.spent_commits.end(),
                    [&](const Commitment& c) { return run_spent.contains(c); }))
      continue;
    auto tx = types::from_json<ledger::tx::Transaction>(*h.raw);
    // The stored text must still produce the line's own txid; otherwise the node would judge one
    // transaction and the release would fail another.
    if (!tx || tx->txid().to_string() != h.txid) continue;
    offers.push_back({h.txid, std::move(*tx)});
  }
  for (const Offer& offer : offers) {
    auto answer = node.call("submit_tx", types::JsonAny::object({{"tx", types::to_json_any(offer.tx)}}));
    if (answer) continue;
    // Ends the whole round as a success: the remaining offers would go to the same node, and the
    // next sync tries them again.
    if (answer.error().kind != RpcError::Kind::NodeError) return {};  // no node: every line stays pending
    const std::string& refusal = answer.error().message;
    if (std::none_of(std::begin(kInputGone), std::end(kInputGone),
                     [&](std::string_view part) { return refusal.find(part) != std::string::npos; }))
      continue;
    const auto tip = admission_tip(node);
    // The refusal counts only if the node still stands where the scan ended. With a run ending at
    // 500 and a tip of 501, block 501 may hold this very send, so its coins stay held; an unknown
    // tip is treated the same way.
    if (!tip || *tip != run_tip) continue;
    std::set<Commitment> inputs;
    for (const auto& in : offer.tx.inputs) inputs.insert(in.commit);
    if (auto released = wallet.release_sends(offer.txid, inputs); !released) return released;
    if (notices != nullptr) {
      fmt::print(notices,
                 "pending send {}: the node refused it again ({}); the line is marked failed and its coins are "
                 "spendable again\n",
                 offer.txid, answer.error().message);
      std::fflush(notices);
    }
  }
  return {};
}

}  // namespace quintaros::wallet
