/*
 * Judges an invoice by the payments seen so far and builds the payment request for it. status()
 * sorts the payments into matched ones and candidates and derives the state; settlement() takes
 * that result with the chain tip and works out how deep the matched payments lie; headline() and
 * code() turn the results into text. payment_request_uri() sends out the trimmed reference as the
 * memo, the same form status() compares with. Nothing is kept between calls: time, tip and
 * threshold come in as arguments.
 */
#include "quintaros-till/checkout.h"

#include <fmt/format.h>

#include <limits>

#include "types/amount.h"
#include "wallet/text.h"

namespace quintaros::till::checkout {

namespace {

// A memo of at most 64 characters without a space may be the reference of some other invoice, so
// status() does not offer such a payment as a candidate. An empty memo, or one like "thanks for
// lunch", can still become one.
bool could_be_reference(std::string_view memo) {
  return !memo.empty() && memo.find(' ') == std::string_view::npos && wallet::count_chars(memo) <= 64;
}

}  // namespace

InvoiceStatus status(const wallet::counter::Invoice& invoice, const std::vector<Incoming>& payments, uint64_t now) {
  InvoiceStatus s;
  const std::string_view ref = wallet::trim_white_space(invoice.reference);
  for (const Incoming& p : payments) {
    const std::string_view m = wallet::trim_white_space(p.memo);
    if (m == ref) {
      s.matched.push_back(p);
    } else if (invoice.amount_darks && !could_be_reference(m) && p.amount == *invoice.amount_darks &&
               p.timestamp >= invoice.created_unix) {
      s.candidates.push_back(p);
    }
  }
  for (const Incoming& p : s.matched) {
    // On overflow the sum is held at the largest value, since a wrapped total could read as Short.
    if (__builtin_add_overflow(s.received, p.amount, &s.received)) s.received = std::numeric_limits<uint64_t>::max();
    if (invoice.expires_unix && p.timestamp > *invoice.expires_unix) s.late = true;
  }
  if (invoice.closed_note) {
    s.state = InvoiceState::Closed;
    s.candidates.clear();
  } else if (s.matched.empty()) {
    // The second of the deadline itself still counts as Waiting.
    s.state = invoice.expires_unix && now > *invoice.expires_unix ? InvoiceState::PastDeadline : InvoiceState::Waiting;
  } else if (!invoice.amount_darks || s.received == *invoice.amount_darks) {
    s.state = InvoiceState::Paid;
    s.candidates.clear();
  } else if (s.received < *invoice.amount_darks) {
    // With 500 asked and 300 received the difference is 200. The candidates stay listed, as they
    // do while nothing has matched.
    s.state = InvoiceState::Short;
    s.difference = *invoice.amount_darks - s.received;
  } else {
    s.state = InvoiceState::Overpaid;
    s.difference = s.received - *invoice.amount_darks;
    s.candidates.clear();
  }
  return s;
}

Settlement settlement(const InvoiceStatus& s, uint64_t tip_height, uint64_t threshold) {
  switch (s.state) {
    case InvoiceState::Paid:
    case InvoiceState::Overpaid: {
      // Without this an empty list would leave depth at its maximum and come out as Confirmed.
      if (s.matched.empty()) return {Settlement::Kind::Unconfirmed};
      uint64_t depth = std::numeric_limits<uint64_t>::max();
      for (const Incoming& p : s.matched) {
        // A height above the tip would make the subtraction below wrap. With the tip at 100,
        // payments at 98 and 100 have depths 3 and 1, and the smallest, 1, is what counts.
        if (!p.height || *p.height > tip_height) return {Settlement::Kind::Unconfirmed};
        depth = std::min(depth, tip_height - *p.height + 1);
      }
      const uint64_t needed = threshold == 0 ? 1 : threshold;
      if (depth < needed) return {Settlement::Kind::Confirming, depth, needed};
      return {Settlement::Kind::Confirmed};
    }
    case InvoiceState::Closed: return {Settlement::Kind::Closed};
    // Waiting, PastDeadline and Short end here, so a part payment has no depth reported.
    default: return {Settlement::Kind::NotPaid};
  }
}

std::string InvoiceStatus::headline() const {
  switch (state) {
    case InvoiceState::Waiting: return "Waiting";
    case InvoiceState::PastDeadline: return "Past your deadline, unpaid";
    case InvoiceState::Paid: return late ? "Paid, after your deadline" : "Paid";
    case InvoiceState::Short: return fmt::format("Short by {}", types::Amount{difference}.to_string());
    case InvoiceState::Overpaid: return fmt::format("Overpaid by {}", types::Amount{difference}.to_string());
    case InvoiceState::Closed: return "Closed by you";
  }
  return {};
}

std::string Settlement::headline() const {
  switch (kind) {
    case Kind::NotPaid: return "Not paid";
    case Kind::Unconfirmed: return "Seen, not in a block yet \u2014 do not hand over";
    case Kind::Confirming: return fmt::format("Confirming {}/{} \u2014 do not hand over yet", depth, needed);
    case Kind::Confirmed: return "Confirmed \u2014 threshold met; reorg risk remains";
    case Kind::Closed: return "Closed by hand";
  }
  return {};
}

std::string Settlement::code() const {
  switch (kind) {
    case Kind::NotPaid: return "not_paid";
    case Kind::Unconfirmed: return "unconfirmed";
    case Kind::Confirming: return fmt::format("confirming:{}/{}", depth, needed);
    case Kind::Confirmed: return "confirmed";
    case Kind::Closed: return "closed";
  }
  return {};
}

std::string encode_component(std::string_view text) {
  std::string out;
  // Goes byte by byte, unsigned so that values above 0x7F give two hex digits: a space becomes %20
  // and a UTF-8 "é" becomes %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string payment_request_uri(const wallet::counter::Invoice& invoice, const crypto::Address& address,
                                types::NetworkId network) {
  const std::string_view ref = wallet::trim_white_space(invoice.reference);
  std::string uri = fmt::format("quintaros:{}?network={}", address.encode(), types::name(network));
  if (invoice.amount_darks) uri += fmt::format("&amount={}", *invoice.amount_darks);
  if (!ref.empty()) uri += "&memo=" + encode_component(ref);
  if (!ref.empty()) uri += "&id=" + encode_component(ref);
  if (invoice.expires_unix) uri += fmt::format("&expires={}", *invoice.expires_unix);
  return uri;
}

}  // namespace quintaros::till::checkout
