// The checkout's invoice record, kept in the wallet database and, by the till, in files
// of its own.
//
// Unlike the other database records its reader skips keys it does not know. Plain
// value; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types/record.h"

namespace quintaros::wallet::counter {

inline constexpr size_t kMaxInvoiceChars = 64;     // description, in characters
inline constexpr size_t kMaxReferenceBytes = 64;   // reference, in UTF-8 bytes: what a memo holds
inline constexpr uint64_t kMaxInvoiceDarks = 9'000'000'000'000'000;

struct Invoice {
  std::string reference;  // what a payment quotes as its memo to settle the invoice
  std::optional<uint64_t> amount_darks;
  std::string description;
  uint64_t created_unix = 0;
  std::optional<uint64_t> expires_unix;
  std::optional<std::string> closed_note;  // closed by hand; only an edited record has one

  // The first failing rule's message, or none. Pure.
  std::optional<std::string> check() const;

  bool operator==(const Invoice&) const = default;
};

namespace detail {
constexpr bool note_absent(const std::optional<std::string>& s) { return !s.has_value(); }
}  // namespace detail

// "amount_darks" and "expires_unix" are always written (null when absent); "closed_note"
// only when present.
constexpr auto describe(std::type_identity<Invoice>) {
  using I = Invoice;
  using types::field;
  return types::record<I>("Invoice", field("reference", &I::reference), field("amount_darks", &I::amount_darks),
                          field("description", &I::description), field("created_unix", &I::created_unix),
                          field("expires_unix", &I::expires_unix),
                          types::omitted_when(field("closed_note", &I::closed_note), detail::note_absent));
}

}  // namespace quintaros::wallet::counter
