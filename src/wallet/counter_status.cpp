/*
 * Works out from an invoice and the received payments what has been paid, and from that whether
 * the goods can be handed over. status() sorts the payments into matched and candidates and picks
 * the state; settlement() takes that result and measures the depth of the matched payments against
 * the chain tip. invoice_line() joins both results into one report line. request_for() goes the
 * other way, giving the payer the very memo that status() will look for.
 */
#include "wallet/counter_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "types/amount.h"
#include "wallet/text.h"

namespace quintaros::wallet::counter {

namespace {

// A memo that could itself be a reference (a single word of at most 64 characters) was
// meant for some other invoice, so only the others can be candidates.
bool could_be_unquoted(std::string_view memo) {
  // "table 4" and an empty memo pass, "INV-7" does not. Only the space character parts words here,
  // so two words joined by a tab count as one.
  return memo.empty() || memo.find(' ') != std::string_view::npos || count_chars(memo) > kMaxMemoChars;
}

std::string coins(uint64_t darks) { return types::Amount{darks}.to_string(); }

}  // namespace

std::string InvoiceStatus::headline() const {
  switch (state) {
    case InvoiceState::Waiting: return "Waiting";
    case InvoiceState::PastDeadline: return "Past your deadline, unpaid";
    case InvoiceState::Paid: return late ? "Paid, after your deadline" : "Paid";
    case InvoiceState::Short: return fmt::format("Short by {}", coins(difference));
    case InvoiceState::Overpaid: return fmt::format("Overpaid by {}", coins(difference));
    case InvoiceState::Closed: break;
  }
  return "Closed by you";
}

std::string Settlement::headline() const {
  switch (state) {
    case State::NotPaid: return "Not paid";
    case State::Unconfirmed: return "Seen, not in a block yet \u2014 do not hand over";
    case State::Confirming: return fmt::format("Confirming {}/{} \u2014 do not hand over yet", depth, needed);
    case State::Confirmed: return "Confirmed \u2014 threshold met; reorg risk remains";
    case State::Closed: break;
  }
  return "Closed by hand";
}

std::string Settlement::code() const {
  switch (state) {
    case State::NotPaid: return "not_paid";
    case State::Unconfirmed: return "unconfirmed";
    case State::Confirming: return fmt::format("confirming:{}/{}", depth, needed);
    case State::Confirmed: return "confirmed";
    case State::Closed: break;
  }
  return "closed";
}

InvoiceStatus status(const Invoice& invoice, const std::vector<Incoming>& payments, uint64_t now) {
  InvoiceStatus st;
  const std::string_view reference = types::trim_white_space(invoice.reference);
  for (const Incoming& p : payments) {
    const std::string_view memo = types::trim_white_space(p.memo);
    // An exact quote wins, so no payment lands in both lists. An invoice without an amount gets no
    // candidates, since there is nothing to compare.
    if (memo == reference) {
      st.matched.push_back(p);
    } else if (invoice.amount_darks && could_be_unquoted(memo) && p.amount == *invoice.amount_darks &&
               p.timestamp >= invoice.created_unix) {
      st.candidates.push_back(p);
    }
  }
  for (const Incoming& p : st.matched) {
    // A wrapped sum would look small and could turn an overpaid invoice into a short one, so it is
    // held at the maximum.
    if (__builtin_add_overflow(st.received, p.amount, &st.received)) st.received = std::numeric_limits<uint64_t>::max();
    if (invoice.expires_unix && p.timestamp > *invoice.expires_unix) st.late = true;
  }

  // Closing by hand outranks the payments, yet the matched list and the received sum stay filled
  // in.
  if (invoice.closed_note) {
    st.state = InvoiceState::Closed;
    st.candidates.clear();
  } else if (st.matched.empty()) {
    // At the deadline itself the invoice is still Waiting; it is past from the next second.
    st.state = invoice.expires_unix && now > *invoice.expires_unix ? InvoiceState::PastDeadline : InvoiceState::Waiting;
  } else if (!invoice.amount_darks || st.received == *invoice.amount_darks) {
    st.state = InvoiceState::Paid;
    st.candidates.clear();
  } else if (st.received < *invoice.amount_darks) {
    // Asked 500 and received 300 gives a difference of 200. Candidates stay listed, as the invoice
    // is still unsettled.
    st.state = InvoiceState::Short;
    st.difference = *invoice.amount_darks - st.received;
  } else {
    st.state = InvoiceState::Overpaid;
    st.difference = st.received - *invoice.amount_darks;
    st.candidates.clear();
  }
  return st;
}

Settlement settlement(const InvoiceStatus& status, uint64_t tip_height, uint64_t threshold) {
  switch (status.state) {
    case InvoiceState::Paid:
    case InvoiceState::Overpaid: break;
    case InvoiceState::Closed: return {Settlement::State::Closed};
    case InvoiceState::Waiting:
    case InvoiceState::PastDeadline:
    case InvoiceState::Short: return {Settlement::State::NotPaid};
  }
  // Without this, a paid status with no matched payments would keep the maximum depth set below
  // and come out Confirmed.
  if (status.matched.empty()) return {Settlement::State::Unconfirmed};
  uint64_t depth = std::numeric_limits<uint64_t>::max();
  for (const Incoming& p : status.matched) {
    // A height above the tip must be caught first, or the subtraction below would wrap.
    if (!p.height || *p.height > tip_height) return {Settlement::State::Unconfirmed};
    // With the tip at 104, payments at 100 and 102 have depths 5 and 3, so 3 counts.
    depth = std::min(depth, tip_height - *p.height + 1);
  }
  const uint64_t needed = std::max<uint64_t>(threshold, 1);
  if (depth < needed) return {Settlement::State::Confirming, depth, needed};
  return {Settlement::State::Confirmed};
}

payment_request::PaymentRequest request_for(const Invoice& invoice, const crypto::Address& address,
                                            types::NetworkId network) {
  payment_request::PaymentRequest r;
  r.amount = invoice.amount_darks;
  r.expires = invoice.expires_unix;
  r.memo = std::string(types::trim_white_space(invoice.reference));
  r.id = r.memo;
  r.address = address;
  r.network = network;
  return r;
}

InvoiceLine invoice_line(const Invoice& invoice, const InvoiceStatus& status, const Settlement& settlement,
                         uint64_t tip_height) {
  // `reference` goes out as stored, untrimmed, and the empty `view_only` keeps its key out of the
  // JSON.
  return InvoiceLine{.asked_darks = invoice.amount_darks,
                     .candidates = status.candidates.size(),
                     .invoice = status.headline(),
                     .received_darks = status.received,
                     .reference = invoice.reference,
                     .settlement = settlement.code(),
                     .tip_height = tip_height,
                     .view_only = std::nullopt};
}

}  // namespace quintaros::wallet::counter
