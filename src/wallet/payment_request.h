// Payment requests: the text a merchant hands to a payer, naming the receiving address,
// the network, the asked amount, the memo the payment must carry and the deadline.
//
//   quintaros:qr1...?network=devnet&amount=150000000&memo=order%2017&id=order%2017&expires=1700003600
//
// No program of the system reads the text back; it is for the payer's software and for
// people. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "types/network_id.h"

namespace quintaros::wallet::payment_request {

struct PaymentRequest {
  std::optional<uint64_t> amount;   // darks
  std::optional<uint64_t> expires;  // Unix seconds
  std::string memo;                 // what the payment's memo must say
  std::string id;                   // the invoice's identity, repeated for the payer's software
  crypto::Address address;
  types::NetworkId network = types::NetworkId::Devnet;

  // "quintaros:" address "?network=" name, then "&amount=", "&memo=", "&id=" and
  // "&expires=" in that order, each only when it has a value (memo and id when not
  // empty, both percent-encoded).
  std::string to_uri() const;

  bool operator==(const PaymentRequest&) const = default;
};

// Every byte of the UTF-8 text but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two
// upper-case hex digits: "a b&c" gives "a%20b%26c", "é" gives "%C3%A9".
std::string encode_component(std::string_view text);

}  // namespace quintaros::wallet::payment_request
