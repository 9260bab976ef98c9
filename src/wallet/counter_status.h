// The checkout counter: which received payments settle an invoice, what state the
// invoice is in, and whether the goods may be handed over yet.
//
//   auto st = counter::status(invoice, payments, now);        // matched, candidates, state
//   auto handover = counter::settlement(st, tip_height, 10);  // confirmations needed
//   print(st.headline(), handover.headline());
//
// A payment settles an invoice when its memo, trimmed of white space, equals the
// trimmed reference byte for byte. Matched payments are not filtered by time: one that
// quotes the reference counts even when it is older than the invoice or later than its
// deadline, so a reused reference can be settled by an older payment. The deadline only
// colours the texts. Payments that may belong to an invoice without quoting it are
// listed as candidates for the merchant to look at, never counted.
//
// Everything is computed afresh from its arguments; nothing is stored. Plain values and
// pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "types/record.h"
#include "types/network_id.h"
#include "wallet/counter.h"
#include "wallet/payment_request.h"

namespace quintaros::wallet::counter {

inline constexpr size_t kMaxMemoChars = 64;  // a longer memo cannot be anyone's reference

// One received payment as the counter sees it.
struct Incoming {
  std::optional<uint64_t> height;  // none while not in a block
  std::string memo;
  std::string commitment;  // identifies the payment for the caller; never compared or printed
  uint64_t amount = 0;     // darks
  uint64_t timestamp = 0;  // Unix seconds

  bool operator==(const Incoming&) const = default;
};

enum class InvoiceState { Waiting, PastDeadline, Paid, Short, Overpaid, Closed };

struct InvoiceStatus {
  std::vector<Incoming> matched;     // quote the reference, in input order
  std::vector<Incoming> candidates;  // may belong without quoting it, in input order
  InvoiceState state = InvoiceState::Waiting;
  bool late = false;        // some matched payment is later than the deadline
  uint64_t difference = 0;  // missing darks (Short) or excess darks (Overpaid)
  uint64_t received = 0;    // sum of the matched amounts, saturating

  // "Waiting", "Past your deadline, unpaid", "Paid", "Paid, after your deadline",
  // "Short by {}", "Overpaid by {}" (the difference as coins), "Closed by you".
  std::string headline() const;
};

// The hand-over state.
struct Settlement {
  enum class State { NotPaid, Unconfirmed, Confirming, Confirmed, Closed };
  State state = State::NotPaid;
  uint64_t depth = 0;   // Confirming only: blocks on top of the shallowest payment, its own counted
  uint64_t needed = 0;  // Confirming only: the threshold, at least 1

  // The line shown to the merchant, e.g. "Confirming 5/10 — do not hand over yet".
  std::string headline() const;
  // The short code of the JSON reports: "not_paid", "unconfirmed", "confirming:5/10",
  // "confirmed", "closed".
  std::string code() const;

  bool operator==(const Settlement&) const = default;
};

// One invoice's line of the JSON reports (the till's and the wallet's `till --json`),
// members in name order. `view_only` is written only by the view-only till.
struct InvoiceLine {
  std::optional<uint64_t> asked_darks;
  uint64_t candidates = 0;
  std::string invoice;
  uint64_t received_darks = 0;
  std::string reference;
  std::string settlement;
  uint64_t tip_height = 0;
  std::optional<bool> view_only;
};

constexpr auto describe(std::type_identity<InvoiceLine>) {
  using L = InvoiceLine;
  return types::record<L>(
      "InvoiceLine", types::field("asked_darks", &L::asked_darks), types::field("candidates", &L::candidates),
      types::field("invoice", &L::invoice), types::field("received_darks", &L::received_darks),
      types::field("reference", &L::reference), types::field("settlement", &L::settlement),
      types::field("tip_height", &L::tip_height),
      types::omitted_when(types::field("view_only", &L::view_only),
                          +[](const std::optional<bool>& v) { return !v.has_value(); }));
}

// The line of `invoice` with its status and settlement at `tip_height`.
InvoiceLine invoice_line(const Invoice& invoice, const InvoiceStatus& status, const Settlement& settlement,
                         uint64_t tip_height);

// Matches `payments` (copied into the result) against the invoice at time `now`.
InvoiceStatus status(const Invoice& invoice, const std::vector<Incoming>& payments, uint64_t now);

// Paid and overpaid invoices are Unconfirmed while any matched payment is outside a
// block or above the tip, else Confirming until the shallowest one is `threshold` deep
// (0 counts as 1), then Confirmed. Closed stays Closed; the rest are NotPaid.
Settlement settlement(const InvoiceStatus& status, uint64_t tip_height, uint64_t threshold);

// The request that settles `invoice`: its amount and deadline, the trimmed reference as
// both memo and id.
payment_request::PaymentRequest request_for(const Invoice& invoice, const crypto::Address& address,
                                            types::NetworkId network);

}  // namespace quintaros::wallet::counter
