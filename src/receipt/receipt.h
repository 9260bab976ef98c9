// Payment receipts: the small signed document with which a wallet's holder shows one
// payment (an output received or mined, or a send) to someone without its view key.
//
//   PaymentReceipt r{.kind = "received", .address = ..., .amount_darks = 5, ...};
//   sign_receipt(keys, r);                   // v = 2, sig_r and sig_s filled
//   std::string text = r.to_json();          // what the wallet prints
//   auto back = read_receipt(as_bytes(text));
//   auto checked = check_receipt(*back);     // signer, opening, kind
//
// The signature is a Schnorr signature under the base point B by the spend secret of
// the address the receipt names; it covers the kind, the address text exactly as
// written, the amount, the commit and blind texts, the memo, the height and the time
// (version 2). Version 1 receipts, which left kind and time unsigned, are still checked
// under their own message. When "blind" is not empty the receipt also claims that
// "commit" opens to the amount with that blinding factor, and the check proves it.
//
// This library knows nothing of wallets or nodes, so an offline checker can link it
// alone. Plain values and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crypto/commit.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/json_error.h"
#include "types/record.h"

namespace quintaros::receipt {

inline constexpr uint32_t kSignedVersion = 2;  // every receipt this system signs

struct PaymentReceipt {
  uint32_t v = kSignedVersion;
  std::string kind;     // "received", "mined" or "sent"
  std::string address;  // the signer's address text, signed as written
  uint64_t amount_darks = 0;
  std::string memo;
  std::string commit;  // commitment hex (received, mined) or the txid text (sent)
  std::string blind;   // blinding factor hex of the commitment; empty for a send
  uint64_t height = 0;
  uint64_t timestamp = 0;
  std::string sig_r;  // 64 lower-case hex digits
  std::string sig_s;

  // The pretty form, two blanks per level, keys in declared order, no final line feed.
  std::string to_json() const;

  bool operator==(const PaymentReceipt&) const = default;
};

// Every key required; keys the record does not know are skipped, so a receipt can be
// annotated by hand. Also read as an array of the eleven values.
constexpr auto describe(std::type_identity<PaymentReceipt>) {
  using R = PaymentReceipt;
  using types::field;
  return types::record<R>("PaymentReceipt", field("v", &R::v), field("kind", &R::kind), field("address", &R::address),
                          field("amount_darks", &R::amount_darks), field("memo", &R::memo),
                          field("commit", &R::commit), field("blind", &R::blind), field("height", &R::height),
                          field("timestamp", &R::timestamp), field("sig_r", &R::sig_r), field("sig_s", &R::sig_s));
}

// One JSON value (object or array form) and only white space after it; nesting at most
// 127 levels, skipped members included. The reader's error carries its line and column.
std::expected<PaymentReceipt, types::JsonError> read_receipt(types::ByteSpan text);

// The digests the signature covers: version 2 over kind, address, amount, commit,
// blind, memo, height and timestamp; version 1 over address, amount, commit, blind,
// memo and height.
crypto::Digest message_v2(const PaymentReceipt& r);
crypto::Digest message_v1(const PaymentReceipt& r);

// Sets "v" to 2 and signs fields 2 to 9 as they stand with the spend secret of `keys`.
// The caller fills "address" with the address of the same keys. Cannot fail.
void sign_receipt(const crypto::WalletKeys& keys, PaymentReceipt& r);

// The class of a "kind" text, compared byte for byte (case counts, nothing trimmed).
enum class ReceiptKind { Received, Mined, Sent, Unrecognised };
ReceiptKind classify_kind(std::string_view kind);
// "received", "mined", "sent", "unrecognised".
std::string_view kind_name(ReceiptKind kind);

struct ReceiptError {
  enum class Kind {
    Version,          // "This receipt is version {}, ..."
    Address,          // "receipt address", the decoder's message below it
    CommitHex,        // "commit hex", the hex decoder's message below it
    CommitLength,     // "commit must be 32 bytes"
    BlindHex,         // "blind hex", the hex decoder's message below it
    BlindLength,      // "blind must be 32 bytes"
    NonCanonicalBlind,// "non-canonical blinding factor"
    NotOpening,       // "commitment does not open to the stated amount"
    SigRHex,          // "sig_r", the hex decoder's message below it
    SigSHex,          // "sig_s", likewise
    SigLength,        // "signature fields must be 32 bytes"
    SpendKey,         // "spend public key"
    BadSignature,     // "receipt signature is not valid for this address"
  };
  Kind kind = Kind::BadSignature;
  std::string message;
  std::optional<std::string> cause;  // the lower layer's message, when there is one

  // The message with its cause below it.
  types::Error to_error() const;
  std::string to_string() const { return message; }
  bool operator==(const ReceiptError&) const = default;
};

struct CheckedReceipt {
  crypto::Address address;
  // The commitment that the receipt opened; none when "blind" is empty, in which case
  // the amount is only the signer's word and "commit" was not looked at.
  std::optional<crypto::Commitment> opened;
  ReceiptKind kind = ReceiptKind::Unrecognised;
  // Fields the receipt's version leaves unsigned, in message order ("kind",
  // "timestamp" for version 1; none for version 2).
  std::vector<std::string_view> unsigned_fields;
};

// Checks a receipt of version 1 or 2 without contacting anything, in this order,
// stopping at the first failure: the version, the address (surrounding white space
// ignored for decoding, though the signature covers the text as written), the opening
// when "blind" is not empty (commit hex, its length, blind hex, its length, a canonical
// scalar, amount·B + blind·H equal to commit), then the signature (sig_r hex, sig_s
// hex, then both lengths, then the equation under the version's message). An
// unrecognised kind does not fail the check.
std::expected<CheckedReceipt, ReceiptError> check_receipt(const PaymentReceipt& r);

// What the wallet prints for a receipt that passed check_receipt: the fields, then
// "what this proves" and "what it does not", every line ending in a line feed.
std::string verified_text(const PaymentReceipt& r, const CheckedReceipt& checked);

}  // namespace quintaros::receipt
