#include "wallet/counter.h"

#include <fmt/format.h>

#include "wallet/text.h"

namespace quintaros::wallet::counter {

std::optional<std::string> Invoice::check() const {
  const std::string_view trimmed = types::trim_white_space(reference);
  if (trimmed.empty())
    return "Give this invoice a reference. It is what a payment quotes to settle it, and without one nothing can "
           "be matched to it.";
  // Counted in bytes: a payment carries at most 64 bytes of memo, so a longer reference
  // could never be quoted whole and the invoice never settled.
  if (trimmed.size() > kMaxReferenceBytes)
    return fmt::format("A reference is at most {} bytes of UTF-8, so a payment's memo can quote it whole.",
                       kMaxReferenceBytes);
  if (count_chars(description) > kMaxInvoiceChars)
    return fmt::format("A description is at most {} characters.", kMaxInvoiceChars);
  if (amount_darks && *amount_darks == 0)
    return "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it.";
  if (amount_darks && *amount_darks > kMaxInvoiceDarks) return "That is more TAVRO than will ever exist.";
  return std::nullopt;
}

}  // namespace quintaros::wallet::counter
