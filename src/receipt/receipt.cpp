/*
 * Signs receipts and checks them without any outside state. Signer and checker build the signed
 * digest with the same message function, so field order and encoding there are a fixed format.
 * check_receipt runs the version gate first, then decodes the address, proves the opening if one
 * is claimed, and verifies the signature with the key from that address. What it learned goes into
 * a CheckedReceipt, from which verified_text words what was and was not proven.
 */
#include "receipt/receipt.h"

#include <fmt/format.h>

#include "crypto/generators.h"
#include "crypto/ristretto.h"
#include "crypto/schnorr.h"
#include "types/amount.h"
#include "types/hex_text.h"
#include "receipt/bounded_json.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::receipt {

namespace {

// The tags keep the two versions' digests apart. Existing signatures depend on these exact texts,
// so a changed tag would make receipts already issued fail.
constexpr std::string_view kTagV1 = "quintaros:receipt:v1";
constexpr std::string_view kTagV2 = "quintaros:receipt:v2";

using Kind = ReceiptError::Kind;

ReceiptError fail(Kind kind, std::string message, std::optional<std::string> cause = std::nullopt) {
  return ReceiptError{kind, std::move(message), std::move(cause)};
}

std::string version_message(uint32_t v) {
  return fmt::format(
      "This receipt is version {}, which this wallet does not know how to check. A newer version may say more "
      "than this one can read, so it is refused rather than half-understood.",
      v);
}

// The opening's commitment, after every check that the receipt's texts allow it.
std::expected<crypto::Commitment, ReceiptError> check_opening(const PaymentReceipt& r) {
  auto commit = types::decode_hex_text(r.commit);
  if (!commit) return std::unexpected(fail(Kind::CommitHex, "commit hex", commit.error()));
  // The length has to be settled before the fixed 32-byte copy further down, which would otherwise
  // read past a shorter buffer. The blinding factor has the same test for its 32-byte span.
  if (commit->size() != 32) return std::unexpected(fail(Kind::CommitLength, "commit must be 32 bytes"));
  auto blind = types::decode_hex_text(r.blind);
  if (!blind) return std::unexpected(fail(Kind::BlindHex, "blind hex", blind.error()));
  if (blind->size() != 32) return std::unexpected(fail(Kind::BlindLength, "blind must be 32 bytes"));
  // A canonical scalar is already reduced below the group order, so a second encoding of the same
  // value is refused.
  std::optional<crypto::Scalar> scalar = crypto::Scalar::from_canonical(std::span<const uint8_t, 32>(blind->data(), 32));
  if (!scalar) return std::unexpected(fail(Kind::NonCanonicalBlind, "non-canonical blinding factor"));
  crypto::Commitment claimed;
  std::copy(commit->data(), commit->data() + 32, claimed.bytes.begin());
  // The commitment is rebuilt from the stated amount and the blinding factor, then compared. A
  // receipt made for 5 but edited to say 6 yields a different point and fails as NotOpening.
  const crypto::Commitment made = crypto::Commitment::create(r.amount_darks, *scalar);
  // Wiped before the comparison, so the failing and the passing return both leave this scalar
  // cleared.
  scalar->wipe();
  if (made != claimed)
    return std::unexpected(fail(Kind::NotOpening, "commitment does not open to the stated amount"));
  return claimed;
}

std::expected<void, ReceiptError> check_signature(const PaymentReceipt& r, const crypto::Address& address) {
  // Anything but 1 takes the version 2 message, which relies on check_receipt having refused other
  // versions first.
  const crypto::Digest message = r.v == 1 ? message_v1(r) : message_v2(r);
  auto sig_r = types::decode_hex_text(r.sig_r);
  if (!sig_r) return std::unexpected(fail(Kind::SigRHex, "sig_r", sig_r.error()));
  auto sig_s = types::decode_hex_text(r.sig_s);
  if (!sig_s) return std::unexpected(fail(Kind::SigSHex, "sig_s", sig_s.error()));
  // Both texts are decoded before either length is looked at, so bad hex in sig_s is reported
  // ahead of a wrong length in sig_r. The 32-byte copies below need this test.
  if (sig_r->size() != 32 || sig_s->size() != 32)
    return std::unexpected(fail(Kind::SigLength, "signature fields must be 32 bytes"));
  // The key comes from the address in the receipt, so a valid signature ties the receipt to that
  // address. Bytes that encode no curve point stop here.
  const std::optional<crypto::Point> spend = crypto::Point::decode(address.spend_public);
  if (!spend) return std::unexpected(fail(Kind::SpendKey, "spend public key"));
  crypto::SchnorrSig sig;
  std::copy(sig_r->data(), sig_r->data() + 32, sig.r.begin());
  std::copy(sig_s->data(), sig_s->data() + 32, sig.s.begin());
  // The base point must be the one sign_receipt uses, or sound signatures would fail.
  if (!crypto::schnorr::verify(*spend, crypto::generator_b(), message, sig))
    return std::unexpected(fail(Kind::BadSignature, "receipt signature is not valid for this address"));
  return {};
}

}  // namespace

std::string PaymentReceipt::to_json() const { return types::to_json_pretty(*this); }

std::expected<PaymentReceipt, types::JsonError> read_receipt(types::ByteSpan text) {
  return from_json_depth_limited<PaymentReceipt>(text);
}

// The texts are hashed as written, not decoded. Changing the case of a hex digit in commit or
// blind therefore alters the digest, even where the decoded bytes stay the same.
crypto::Digest message_v2(const PaymentReceipt& r) {
  const auto amount = types::le64(r.amount_darks);
  const auto height = types::le64(r.height);
  const auto timestamp = types::le64(r.timestamp);
  return crypto::hash_multi(kTagV2, {types::as_bytes(r.kind), types::as_bytes(r.address), amount, types::as_bytes(r.commit),
                                     types::as_bytes(r.blind), types::as_bytes(r.memo), height, timestamp});
}

// Kind and timestamp are absent from this digest, and check_receipt names those two in
// unsigned_fields; the two places have to agree. The order here must stay as it is for old
// receipts to verify.
crypto::Digest message_v1(const PaymentReceipt& r) {
  const auto amount = types::le64(r.amount_darks);
  const auto height = types::le64(r.height);
  return crypto::hash_multi(kTagV1,
                            {types::as_bytes(r.address), amount, types::as_bytes(r.commit), types::as_bytes(r.blind), types::as_bytes(r.memo), height});
}

void sign_receipt(const crypto::WalletKeys& keys, PaymentReceipt& r) {
  // The version field is not hashed itself; the tag stands for it. A signed receipt relabelled as
  // version 1 is checked under the other tag and message, and so fails.
  r.v = kSignedVersion;
  const crypto::SchnorrSig sig = crypto::schnorr::sign(keys.spend_secret(), crypto::generator_b(), message_v2(r));
  // The signature fields are not part of the message, so filling them in afterwards does not
  // disturb it. A change to a signed field after this point calls for signing again.
  r.sig_r = types::to_hex(sig.r);
  r.sig_s = types::to_hex(sig.s);
}

ReceiptKind classify_kind(std::string_view kind) {
  if (kind == "received") return ReceiptKind::Received;
  if (kind == "mined") return ReceiptKind::Mined;
  if (kind == "sent") return ReceiptKind::Sent;
  // Unknown text, "Received" with a capital included, becomes a value and not an error; callers
  // decide whether to accept it.
  return ReceiptKind::Unrecognised;
}

std::string_view kind_name(ReceiptKind kind) {
  switch (kind) {
    case ReceiptKind::Received: return "received";
    case ReceiptKind::Mined: return "mined";
    case ReceiptKind::Sent: return "sent";
    // There is no default label, so a compiler can warn when a new enumerator is left out. This
    // case leaves the switch for the final return.
    case ReceiptKind::Unrecognised: break;
  }
  return "unrecognised";
}

types::Error ReceiptError::to_error() const {
  // Without a cause the message stands alone; otherwise the cause is the base and the message goes
  // above it.
  if (!cause) return types::Error(message);
  return types::Error(*cause).context(message);
}

std::expected<CheckedReceipt, ReceiptError> check_receipt(const PaymentReceipt& r) {
  // This comes first because the choice of message in check_signature depends on it, and fields of
  // an unknown version could mean something else.
  if (r.v != 1 && r.v != 2) return std::unexpected(fail(Kind::Version, version_message(r.v)));
  CheckedReceipt checked;
  auto address = crypto::Address::decode(r.address);
  if (!address) return std::unexpected(fail(Kind::Address, "receipt address", crypto::to_string(address.error())));
  checked.address = *address;
  // An empty blind means no opening is claimed, and opened stays empty. That is how verified_text
  // and check_evidence tell a proven amount from a stated one.
  if (!r.blind.empty()) {
    auto opened = check_opening(r);
    if (!opened) return std::unexpected(opened.error());
    checked.opened = *opened;
  }
  // The signature is required with or without an opening. When both are wrong, the opening's error
  // is the one returned.
  if (auto sig = check_signature(r, checked.address); !sig) return std::unexpected(sig.error());
  checked.kind = classify_kind(r.kind);
  // The views point at string literals, which live as long as the program, so the result can be
  // kept after the receipt is gone.
  if (r.v == 1) checked.unsigned_fields = {"kind", "timestamp"};
  return checked;
}

// Expects the receipt and the result of its own successful check. Nothing is verified here, so a
// mismatched pair would print claims that were never established.
std::string verified_text(const PaymentReceipt& r, const CheckedReceipt& checked) {
  std::string out = "signature ok\n";
  out += fmt::format("kind........... {}\n", kind_name(checked.kind));
  out += fmt::format("address........ {}\n", r.address);
  out += fmt::format("amount......... {}\n", types::Amount{r.amount_darks}.to_string());
  out += fmt::format("height......... {}\n", r.height);
  if (!r.memo.empty()) out += fmt::format("memo........... {}\n", r.memo);
  out += fmt::format("version........ {}\n", r.v);

  out += "\nwhat this proves\n";
  // The proof is worded by what was opened and not by the kind: a receipt marked "received" with
  // an empty blind still gets the weaker statement.
  if (checked.opened)
    out += fmt::format("  The holder of {}'s spend key signed this, and the commitment opens to exactly the amount shown.\n",
                       r.address);
  else
    out += fmt::format(
        "  The holder of {}'s spend key signed this. The amount is their own statement: this kind of receipt "
        "carries no commitment to open, so nothing here confirms the figure.\n",
        r.address);

  out += "\nwhat it does not\n";
  out += "  - That this payment is in the chain. Verification never contacts a node, so inclusion and confirmation "
         "depth are a separate question.\n";
  if (!checked.opened)
    out += "  - That the amount is what the receipt says. There is no commitment here to check it against.\n";
  // For version 1 the loop joins the names into "kind and timestamp"; for version 2 the list is
  // empty and the paragraph is left out.
  if (!checked.unsigned_fields.empty()) {
    std::string fields;
    for (size_t i = 0; i < checked.unsigned_fields.size(); ++i) {
      if (i) fields += " and ";
      fields += checked.unsigned_fields[i];
    }
    // Picks singular or plural wording. Version 1 has two fields and so reads "are", "them" and
    // "they".
    const bool one = checked.unsigned_fields.size() == 1;
    out += fmt::format(
        "  - That {} {} what the signer wrote. This is an older receipt whose signature does not cover {}, so {} "
        "can be changed without breaking it. Ask for a new receipt if that matters.\n",
        fields, one ? "is" : "are", one ? "it" : "them", one ? "it" : "they");
  }
  return out;
}

}  // namespace quintaros::receipt
