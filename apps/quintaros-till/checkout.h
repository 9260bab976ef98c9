// The checkout pieces the till needs from the counter: a received payment, the status of
// an invoice and its hand-over state, their one-line texts and the payment-request text.
//
// These follow the wallet's checkout counter rule for rule and stand here only until the
// counter's own functions are in the wallet library; the till then calls those instead.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "types/network_id.h"
#include "wallet/counter.h"

namespace quintaros::till::checkout {

struct Incoming {
  std::optional<uint64_t> height;
  std::string memo;
  std::string commitment;  // 64 lower-case hex digits; carried, never compared
  uint64_t amount = 0;
  uint64_t timestamp = 0;
  bool operator==(const Incoming&) const = default;
};

enum class InvoiceState { Waiting, PastDeadline, Paid, Short, Overpaid, Closed };

struct InvoiceStatus {
  std::vector<Incoming> matched;
  std::vector<Incoming> candidates;
  InvoiceState state = InvoiceState::Waiting;
  bool late = false;
  uint64_t difference = 0;
  uint64_t received = 0;

  std::string headline() const;
};

struct Settlement {
  enum class Kind { NotPaid, Unconfirmed, Confirming, Confirmed, Closed };
  Kind kind = Kind::NotPaid;
  uint64_t depth = 0;   // Confirming only
  uint64_t needed = 0;  // Confirming only

  std::string headline() const;
  // "not_paid", "unconfirmed", "confirming:{depth}/{needed}", "confirmed", "closed".
  std::string code() const;
};

InvoiceStatus status(const wallet::counter::Invoice& invoice, const std::vector<Incoming>& payments, uint64_t now);
Settlement settlement(const InvoiceStatus& status, uint64_t tip_height, uint64_t threshold);

// "quintaros:<address>?network=...&amount=...&memo=...&id=...&expires=...".
std::string payment_request_uri(const wallet::counter::Invoice& invoice, const crypto::Address& address,
                                types::NetworkId network);
std::string encode_component(std::string_view text);

}  // namespace quintaros::till::checkout
