// The wallet's side of the checkout: invoices kept in the database, payments taken
// from the received history.
#include <fmt/format.h>

#include "wallet/text.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {

namespace {

// The count is tested before an invoice is added, so the 2000th is accepted and the 2001st
// refused.
constexpr size_t kMaxInvoices = 2000;

}  // namespace

Result<void> Wallet::add_invoice(counter::Invoice invoice) {
  // Trimmed before it is checked, compared and stored, so " A7 " and "A7" count as one reference,
  // as they do when payments are matched.
  invoice.reference = std::string(types::trim_white_space(invoice.reference));
  invoice.description = std::string(types::trim_white_space(invoice.description));
  if (auto refusal = invoice.check()) return std::unexpected(types::Error(*refusal));
  // The reference must be new in the database as it is now, not as this run read it.
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  for (const counter::Invoice& held : file_.invoices) {
    if (held.reference == invoice.reference)
      return std::unexpected(types::Error(fmt::format(
          "This till already has an invoice with the reference {}. Two invoices sharing one reference would both be "
          "settled by the same payment.",
          invoice.reference)));
  }
  if (file_.invoices.size() >= kMaxInvoices)
    return std::unexpected(types::Error(fmt::format(
        "This till is holding {} invoices, which is as many as it keeps. Remove some that are settled.", kMaxInvoices)));
  file_.invoices.push_back(std::move(invoice));
  // The invoice is already in the list when it is saved, so a failed save takes it out again;
  // otherwise till() would show an invoice the caller was told was not added.
  if (auto saved = save(); !saved) {
    file_.invoices.pop_back();
    return saved;
  }
  return {};
}

std::vector<std::pair<counter::Invoice, counter::InvoiceStatus>> Wallet::till(uint64_t now) const {
  std::vector<counter::Incoming> payments;
  for (const HistoryEntry& h : file_.history) {
    if (h.direction != Direction::Received) continue;
    // The initialiser is positional: the txid fills `commitment`, which the matching carries along
    // without comparing.
    payments.push_back(counter::Incoming{h.height, h.memo, h.txid, h.amount, h.timestamp});
  }
  std::vector<std::pair<counter::Invoice, counter::InvoiceStatus>> out;
  out.reserve(file_.invoices.size());
  for (const counter::Invoice& invoice : file_.invoices) out.emplace_back(invoice, counter::status(invoice, payments, now));
  // The statuses hold their own copies of the payments they list, so wiping these memos leaves the
  // result intact.
  for (counter::Incoming& p : payments) wipe_string(p.memo);
  return out;
}

}  // namespace quintaros::wallet
