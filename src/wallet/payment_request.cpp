/*
 * Builds a payment request's URI by appending its fields in a fixed order, with the free text
 * passed through the percent encoder.
 */
#include "wallet/payment_request.h"

#include <fmt/format.h>

namespace quintaros::wallet::payment_request {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be signed, and a byte above 0x7F would then index before the table. As
    // unsigned, 0xC3 gives digits 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PaymentRequest::to_uri() const {
  std::string uri = fmt::format("quintaros:{}?network={}", address.encode(), types::name(network));
  // This tests presence, not value: an amount of 0 is still written as "&amount=0".
  if (amount) uri += fmt::format("&amount={}", *amount);
  if (!memo.empty()) uri += "&memo=" + encode_component(memo);
  if (!id.empty()) uri += "&id=" + encode_component(id);
  if (expires) uri += fmt::format("&expires={}", *expires);
  return uri;
}

}  // namespace quintaros::wallet::payment_request
