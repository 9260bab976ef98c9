/*
 * Exercises payment receipts from signing to printed verdict, using wallets derived from fixed
 * seeds so that each test can rebuild its own data. The helpers fill in a receipt and sign it
 * last; the tests then alter it and look at what check_receipt returns. A receipt passes through
 * up to four steps: sign_receipt, to_json and read_receipt, check_receipt, and verified_text,
 * which needs the result of a successful check. Tests that mean an edit to be accepted sign again
 * after it, while tests that expect a refusal leave the old signature in place. The last group
 * covers the JSON form alone, with no signatures involved.
 */
#include "receipt/receipt.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <string>

#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "types/bytes.h"

namespace quintaros::receipt {
namespace {

// The seed is 32 copies of one byte, so the same number gives the same wallet again. Tests use 7
// for the signer and 8 or 9 where a different wallet is needed.
crypto::WalletKeys keys_of(uint8_t b) {
  std::array<uint8_t, 32> seed{};
  seed.fill(b);
  return crypto::WalletKeys::from_seed(seed);
}

// The blinding factor depends on the amount alone, which lets output_receipt compute it twice and
// get the same scalar both times. For 5'000 it is 0x1234567 + 0x1388 = 0x12358ef.
crypto::Scalar blind_of(uint64_t n) { return crypto::Scalar::from_u64(0x1234567 + n); }

// A receipt for an output of `amount` with a real opening, signed by `keys`.
PaymentReceipt output_receipt(const crypto::WalletKeys& keys, std::string kind, uint64_t amount) {
  PaymentReceipt r;
  r.kind = std::move(kind);
  r.address = keys.address().encode();
  r.amount_darks = amount;
  r.memo = "order 17";
  // The commitment must use the same amount and blinding factor that the receipt states. If either
  // differed, check_receipt would answer NotOpening before it came to the signature.
  r.commit = crypto::Commitment::create(amount, blind_of(amount)).to_hex();
  r.blind = types::to_hex(blind_of(amount).to_bytes());
  r.height = 42;
  r.timestamp = 1'700'000'123;
  // Signing comes last because the signature covers the fields set above; setting one of them
  // afterwards would make the receipt fail its check.
  sign_receipt(keys, r);
  return r;
}

// A send: the commit text is a transaction id, no opening.
PaymentReceipt sent_receipt(const crypto::WalletKeys& keys) {
  PaymentReceipt r;
  r.kind = "sent";
  r.address = keys.address().encode();
  r.amount_darks = 150'000'000;
  r.memo = "rent";
  // 64 hex digits have the shape of a 32-byte id. The blind stays empty, and that is what marks
  // the receipt as having no opening, so this text is never opened as a commitment.
  r.commit = std::string(64, 'a');
  r.height = 0;
  r.timestamp = 1'700'000'500;
  sign_receipt(keys, r);
  return r;
}

// Signs under the version 1 message, as older wallets did.
void sign_v1(const crypto::WalletKeys& keys, PaymentReceipt& r) {
  // Version 1 makes check_receipt rebuild the version 1 message. The signature fields below
  // replace whatever sign_receipt had left there, so this can be applied to a receipt that was
  // already signed under version 2.
  r.v = 1;
  const auto sig = crypto::schnorr::sign(keys.spend_secret(), crypto::generator_b(), message_v1(r));
  r.sig_r = types::to_hex(sig.r);
  r.sig_s = types::to_hex(sig.s);
}

// Sends each receipt through its JSON text and back before checking it, so the signature has to
// survive the trip. The sent case stands for receipts without an opening.
TEST(ReceiptSigning, RoundTripsForEveryKind) {
  const auto keys = keys_of(7);
  struct Case {
    const char* name;
    PaymentReceipt receipt;
    ReceiptKind kind;
    bool opened;
  };
  const Case cases[] = {
      {"received", output_receipt(keys, "received", 5'000), ReceiptKind::Received, true},
      {"mined", output_receipt(keys, "mined", 50'000'000'000), ReceiptKind::Mined, true},
      {"sent", sent_receipt(keys), ReceiptKind::Sent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.receipt.v, 2u);
    EXPECT_EQ(c.receipt.sig_r.size(), 64u);
    auto read = read_receipt(types::as_bytes(c.receipt.to_json()));
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // successful result.
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // Comparing before the signature check separates the two causes: a field lost in the JSON trip
    // shows up here, not as a puzzling BadSignature later.
    EXPECT_EQ(*read, c.receipt);
    auto checked = check_receipt(*read);
    ASSERT_TRUE(checked.has_value()) << checked.error().to_error().report();
    EXPECT_EQ(checked->kind, c.kind);
    EXPECT_EQ(checked->address, keys.address());
    EXPECT_EQ(checked->opened.has_value(), c.opened);
    if (c.opened) {
      // The opened commitment encodes back to the very text in the receipt, which also pins the
      // hex to lower case.
      EXPECT_EQ(checked->opened->to_hex(), c.receipt.commit);
    }
    EXPECT_TRUE(checked->unsigned_fields.empty());
  }
}

// Both receipts have the same amount, and therefore the same commitment and blind, so apart from
// the signature they differ only in address. The borrowed signature is well-formed hex of the
// right length, which takes the check all the way to the verification itself.
TEST(ReceiptSigning, AnotherWalletsSignatureIsRefused) {
  PaymentReceipt r = output_receipt(keys_of(7), "received", 5'000);
  const PaymentReceipt other = output_receipt(keys_of(8), "received", 5'000);
  r.sig_r = other.sig_r;
  r.sig_s = other.sig_s;
  auto checked = check_receipt(r);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, ReceiptError::Kind::BadSignature);
  EXPECT_EQ(checked.error().to_error().report(), "Error: receipt signature is not valid for this address");
}

// Every field the version 2 message covers breaks the signature when changed after
// signing. Receipts without an opening show it for amount and commit, which an opening
// would refuse earlier.
TEST(ReceiptSigning, EveryCoveredFieldBreaksAVersionTwoSignature) {
  const auto keys = keys_of(7);
  struct Case {
    const char* name;
    bool with_opening;
    // Applied to a receipt that is already signed, and never followed by a new signature.
    std::function<void(PaymentReceipt&)> change;
    ReceiptError::Kind error;
  };
  // The signature covers the text of a field, not its decoded value. A leading blank in the
  // address, or upper case hex, still decodes to the same thing, so those rows pass the earlier
  // steps and fail at the signature. The amount rows show the order: with an opening, 5'001 no
  // longer matches the commitment to 5'000 and gives NotOpening; without one, the same edit is
  // caught by the signature.
  const Case cases[] = {
      {"address text gains a blank", true, [](PaymentReceipt& r) { r.address = " " + r.address; },
       ReceiptError::Kind::BadSignature},
      {"address of another wallet", true, [](PaymentReceipt& r) { r.address = keys_of(9).address().encode(); },
       ReceiptError::Kind::BadSignature},
      {"amount, no opening", false, [](PaymentReceipt& r) { r.amount_darks += 1; }, ReceiptError::Kind::BadSignature},
      {"amount, with opening", true, [](PaymentReceipt& r) { r.amount_darks += 1; }, ReceiptError::Kind::NotOpening},
      {"commit, no opening", false, [](PaymentReceipt& r) { r.commit[0] = 'b'; }, ReceiptError::Kind::BadSignature},
      {"commit in upper case", true,
       [](PaymentReceipt& r) {
         // The cast to unsigned char is needed because std::toupper has undefined behaviour for
         // negative values, which a plain char can hold.
         for (char& c : r.commit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ReceiptError::Kind::BadSignature},
      {"blind in upper case", true,
       [](PaymentReceipt& r) {
         // The blind for 5'000 is 0x12358ef, so its hex has letters to change. A blind made of
         // decimal digits alone would come out unaltered and the receipt would still verify.
         for (char& c : r.blind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ReceiptError::Kind::BadSignature},
      {"blind emptied", true, [](PaymentReceipt& r) { r.blind.clear(); }, ReceiptError::Kind::BadSignature},
      {"memo", true, [](PaymentReceipt& r) { r.memo += "!"; }, ReceiptError::Kind::BadSignature},
      {"height", true, [](PaymentReceipt& r) { r.height += 1; }, ReceiptError::Kind::BadSignature},
      {"timestamp", true, [](PaymentReceipt& r) { r.timestamp -= 1; }, ReceiptError::Kind::BadSignature},
      {"kind received to mined", true, [](PaymentReceipt& r) { r.kind = "mined"; }, ReceiptError::Kind::BadSignature},
      {"kind sent to received", false, [](PaymentReceipt& r) { r.kind = "received"; },
       ReceiptError::Kind::BadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receipt for each row keeps one change from leaking into the next.
    PaymentReceipt r = c.with_opening ? output_receipt(keys, "received", 5'000) : sent_receipt(keys);
    // Confirms that the receipt is good before the change, so the refusal below can be put down to
    // that one change.
    ASSERT_TRUE(check_receipt(r).has_value());
    c.change(r);
    auto checked = check_receipt(r);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, c.error) << checked.error().message;
  }
}

// The version selects which message is rebuilt and is not itself protected by the signature.
// Relabelling a receipt is still refused, because the signature was made over the other message.
TEST(ReceiptSigning, VersionFieldIsNotCovered) {
  PaymentReceipt r = output_receipt(keys_of(7), "received", 5'000);
  r.v = 1;  // now checked under the version 1 message, which this signature is not over
  EXPECT_EQ(check_receipt(r).error().kind, ReceiptError::Kind::BadSignature);
}

TEST(ReceiptSigning, VersionOneIsCheckedUnderItsOwnMessage) {
  const auto keys = keys_of(7);
  PaymentReceipt r = output_receipt(keys, "received", 5'000);
  sign_v1(keys, r);
  auto checked = check_receipt(r);
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  // The order of the names matters here, as the comparison is between whole vectors.
  EXPECT_EQ(checked->unsigned_fields, (std::vector<std::string_view>{"kind", "timestamp"}));

  // Kind and time are outside the version 1 message; the memo is not.
  r.kind = "mined";
  r.timestamp = 1;
  // The signature is still the one made for kind "received" and the original time, and it holds
  // because neither is part of the version 1 message. The new kind is then reported as if it had
  // been signed, which is why unsigned_fields has to be passed on to the reader.
  checked = check_receipt(r);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->kind, ReceiptKind::Mined);
  r.memo = "changed";
  EXPECT_EQ(check_receipt(r).error().kind, ReceiptError::Kind::BadSignature);
}

TEST(ReceiptSigning, KindIsClassifiedExactlyAndAnUnknownOneStillVerifies) {
  const auto keys = keys_of(7);
  // Near misses in case and trailing blank, an empty kind and an unrelated word: the match is on
  // the exact text, with no trimming or case folding.
  for (const char* kind : {"Received", "received ", "", "refund"}) {
    SCOPED_TRACE(kind);
    // The odd kind is set before signing, so the signature covers it and verifies. Not knowing a
    // kind is therefore a classification, not an error.
    PaymentReceipt r = output_receipt(keys, kind, 5'000);
    auto checked = check_receipt(r);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->kind, ReceiptKind::Unrecognised);
    EXPECT_EQ(kind_name(checked->kind), "unrecognised");
  }
}

// The checks run in a fixed order; each row breaks one thing and sees its own message.
TEST(ReceiptCheck, RefusalsInOrderWithTheirCauses) {
  const auto keys = keys_of(7);
  // The smallest value that is not a canonical scalar. It is 32 bytes of valid hex, so it passes
  // the hex and length checks and reaches the check for canonical form.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";  // l, little endian
  struct Case {
    const char* name;
    // std::function rather than a plain function pointer, because two rows capture `order` by
    // reference. It is declared before the table and so outlives the lambdas.
    std::function<void(PaymentReceipt&)> change;
    ReceiptError::Kind kind;
    std::string report;
  };
  // The rows follow the order of the checks: version, address, commit, blind, then signature
  // fields. Only a row that breaks two things proves an order, as the first one does. Positions in
  // the hex messages count from zero, so a 'g' at index 4 is reported at position 4. The last two
  // rows show that a non-canonical sig_s and a sig_r that is no curve point share the plain
  // BadSignature answer instead of having errors of their own.
  const Case cases[] = {
      {"version 3 before a broken address",
       [](PaymentReceipt& r) {
         // Both the version and the address are bad, and the version has to win: the layout of an
         // unknown version cannot be relied on, so nothing else is judged first.
         r.v = 3;
         r.address = "nonsense";
       },
       ReceiptError::Kind::Version,
       "Error: This receipt is version 3, which this wallet does not know how to check. A newer version may say more "
       "than this one can read, so it is refused rather than half-understood."},
      {"version 0", [](PaymentReceipt& r) { r.v = 0; }, ReceiptError::Kind::Version,
       "Error: This receipt is version 0, which this wallet does not know how to check. A newer version may say more "
       "than this one can read, so it is refused rather than half-understood."},
      {"malformed address", [](PaymentReceipt& r) { r.address = "qr2" + r.address.substr(3); },
       ReceiptError::Kind::Address, "Error: receipt address\n\nCaused by:\n    malformed address"},
      {"checksum digit", [](PaymentReceipt& r) { r.address.back() = r.address.back() == '0' ? '1' : '0'; },
       ReceiptError::Kind::Address,
       "Error: receipt address\n\nCaused by:\n    address checksum mismatch \u2014 check for a typo"},
      {"commit of 63 digits", [](PaymentReceipt& r) { r.commit.pop_back(); }, ReceiptError::Kind::CommitHex,
       "Error: commit hex\n\nCaused by:\n    Odd number of digits"},
      {"commit with a letter", [](PaymentReceipt& r) { r.commit[4] = 'g'; }, ReceiptError::Kind::CommitHex,
       "Error: commit hex\n\nCaused by:\n    Invalid character 'g' at position 4"},
      {"commit of 31 bytes", [](PaymentReceipt& r) { r.commit.resize(62); }, ReceiptError::Kind::CommitLength,
       "Error: commit must be 32 bytes"},
      {"blind with a blank", [](PaymentReceipt& r) { r.blind[9] = ' '; }, ReceiptError::Kind::BlindHex,
       "Error: blind hex\n\nCaused by:\n    Invalid character ' ' at position 9"},
      {"blind of 33 bytes", [](PaymentReceipt& r) { r.blind += "00"; }, ReceiptError::Kind::BlindLength,
       "Error: blind must be 32 bytes"},
      {"blind equal to the group order", [&](PaymentReceipt& r) { r.blind = order; },
       ReceiptError::Kind::NonCanonicalBlind, "Error: non-canonical blinding factor"},
      {"sig_r with an odd count", [](PaymentReceipt& r) { r.sig_r.pop_back(); }, ReceiptError::Kind::SigRHex,
       "Error: sig_r\n\nCaused by:\n    Odd number of digits"},
      {"sig_r of 31 bytes, sig_s fine", [](PaymentReceipt& r) { r.sig_r.resize(62); }, ReceiptError::Kind::SigLength,
       "Error: signature fields must be 32 bytes"},
      {"sig_r short and sig_s not hex: both are decoded before lengths",
       [](PaymentReceipt& r) {
         // 62 digits are 31 bytes, which alone would give SigLength, as in the row above. Getting
         // SigSHex instead shows that sig_s is decoded before either length is tested.
         r.sig_r.resize(62);
         r.sig_s[0] = 'x';
       },
       ReceiptError::Kind::SigSHex, "Error: sig_s\n\nCaused by:\n    Invalid character 'x' at position 0"},
      {"sig_s not canonical", [&](PaymentReceipt& r) { r.sig_s = order; }, ReceiptError::Kind::BadSignature,
       "Error: receipt signature is not valid for this address"},
      {"sig_r not a point", [](PaymentReceipt& r) { r.sig_r = std::string(64, 'f'); },
       ReceiptError::Kind::BadSignature, "Error: receipt signature is not valid for this address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaymentReceipt r = output_receipt(keys, "received", 5'000);
    c.change(r);
    auto checked = check_receipt(r);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, c.kind);
    // The full report is compared, including the "Caused by" part, so a lost inner cause fails the
    // test even when the kind is right.
    EXPECT_EQ(checked.error().to_error().report(), c.report);
  }
}

TEST(ReceiptCheck, WithoutOpeningTheCommitTextIsNotLookedAt) {
  const auto keys = keys_of(7);
  PaymentReceipt r = sent_receipt(keys);
  // With a blind present this text would be refused as CommitHex. Here the blind is empty, so the
  // commit counts only as signed text.
  r.commit = "not hex at all";
  sign_receipt(keys, r);
  auto checked = check_receipt(r);
  ASSERT_TRUE(checked.has_value());
  EXPECT_FALSE(checked->opened.has_value());
}

TEST(ReceiptCheck, AddressWithBlanksVerifiesOnlyWhenSignedThatWay) {
  const auto keys = keys_of(7);
  PaymentReceipt r = output_receipt(keys, "received", 5'000);
  r.address = "  " + r.address + "\n";
  // Signing again makes the padded text the signed one. The blanks are ignored when the address is
  // parsed but not when the message is built; without this line the check would end in
  // BadSignature.
  sign_receipt(keys, r);
  auto checked = check_receipt(r);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->address, keys.address());
}

TEST(ReceiptText, WhatEachReceiptProvesAndDoesNot) {
  const auto keys = keys_of(7);
  const std::string address = keys.address().encode();
  // Shared by all three expected texts, since no kind or version of receipt says anything about
  // inclusion in the chain.
  const std::string chain_line =
      "  - That this payment is in the chain. Verification never contacts a node, so inclusion and confirmation "
      "depth are a separate question.\n";

  // Amounts are printed with eight decimals: 150'000'000 becomes 1.50000000, and the 7 used below
  // becomes 0.00000007.
  PaymentReceipt received = output_receipt(keys, "received", 150'000'000);
  PaymentReceipt sent = sent_receipt(keys);
  sent.memo.clear();
  // The memo is covered by the signature, so clearing it calls for a new one.
  sign_receipt(keys, sent);
  PaymentReceipt old = output_receipt(keys, "mined", 7);
  sign_v1(keys, old);

  struct Case {
    const char* name;
    PaymentReceipt receipt;
    std::string text;
  };
  // The three rows vary what the text depends on. An empty memo drops its line, while a height of
  // 0 is still printed. A missing opening changes the proof sentence and adds a second caveat.
  // Unsigned fields add a caveat that names them.
  const Case cases[] = {
      {"received with an opening", received,
       "signature ok\n"
       "kind........... received\n"
       "address........ " + address + "\n"
       "amount......... 1.50000000 TAVRO\n"
       "height......... 42\n"
       "memo........... order 17\n"
       "version........ 2\n"
       "\n"
       "what this proves\n"
       "  The holder of " + address + "'s spend key signed this, and the commitment opens to exactly the amount shown.\n"
       "\n"
       "what it does not\n" + chain_line},
      {"sent, no memo, no opening", sent,
       "signature ok\n"
       "kind........... sent\n"
       "address........ " + address + "\n"
       "amount......... 1.50000000 TAVRO\n"
       "height......... 0\n"
       "version........ 2\n"
       "\n"
       "what this proves\n"
       "  The holder of " + address + "'s spend key signed this. The amount is their own statement: this kind of "
       "receipt carries no commitment to open, so nothing here confirms the figure.\n"
       "\n"
       "what it does not\n" + chain_line +
       "  - That the amount is what the receipt says. There is no commitment here to check it against.\n"},
      {"version 1", old,
       "signature ok\n"
       "kind........... mined\n"
       "address........ " + address + "\n"
       "amount......... 0.00000007 TAVRO\n"
       "height......... 42\n"
       "memo........... order 17\n"
       "version........ 1\n"
       "\n"
       "what this proves\n"
       "  The holder of " + address + "'s spend key signed this, and the commitment opens to exactly the amount shown.\n"
       "\n"
       "what it does not\n" + chain_line +
       "  - That kind and timestamp are what the signer wrote. This is an older receipt whose signature does not "
       "cover them, so they can be changed without breaking it. Ask for a new receipt if that matters.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_receipt(c.receipt);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    // The receipt supplies the printed values, and the check result supplies what was opened and
    // what went unsigned, so the two must belong together.
    EXPECT_EQ(verified_text(c.receipt, *checked), c.text);
  }
}

TEST(ReceiptText, OneUnsignedFieldReadsInTheSingular) {
  const auto keys = keys_of(7);
  PaymentReceipt r = output_receipt(keys, "received", 5);
  auto checked = check_receipt(r);
  ASSERT_TRUE(checked.has_value());
  // The versions tested above give either no unsigned fields or two, so a single one has to be put
  // in by hand. The receipt itself is version 2, which shows that the wording follows this list
  // and not the version number.
  checked->unsigned_fields = {"kind"};
  EXPECT_NE(verified_text(r, *checked)
                .find("  - That kind is what the signer wrote. This is an older receipt whose signature does not "
                      "cover it, so it can be changed without breaking it. Ask for a new receipt if that matters.\n"),
            std::string::npos);
}

// The receipt is not signed and its fields would not pass check_receipt; to_json writes them out
// regardless. The version comes from the default of 2, and the text ends at the closing brace
// without a newline.
TEST(ReceiptForm, PrettyTextHasTheExactBytes) {
  PaymentReceipt r;
  r.kind = "received";
  r.address = "qr1x";
  // The largest 64-bit value, 2^64 - 1. A writer that went through a double would lose digits
  // here.
  r.amount_darks = 18'446'744'073'709'551'615u;
  r.memo = "a \"quoted\"\nline";
  r.commit = "ab";
  r.blind = "";
  r.height = 3;
  r.timestamp = 4;
  r.sig_r = "00";
  r.sig_s = "11";
  EXPECT_EQ(r.to_json(),
            "{\n"
            "  \"v\": 2,\n"
            "  \"kind\": \"received\",\n"
            "  \"address\": \"qr1x\",\n"
            "  \"amount_darks\": 18446744073709551615,\n"
            "  \"memo\": \"a \\\"quoted\\\"\\nline\",\n"
            "  \"commit\": \"ab\",\n"
            "  \"blind\": \"\",\n"
            "  \"height\": 3,\n"
            "  \"timestamp\": 4,\n"
            "  \"sig_r\": \"00\",\n"
            "  \"sig_s\": \"11\"\n"
            "}");
}

// Joins the members of a valid receipt without the braces, so callers can add members before or
// after, or leave one out and supply a bad version of it. The default matches no key and keeps all
// eleven.
std::string members(std::string_view skip = "") {
  std::string out;
  // The values are raw JSON, so strings carry their own quotes. The order is that of to_json, and
  // array11 below relies on the same order by position.
  const std::pair<const char*, const char*> all[] = {
      {"v", "2"},         {"kind", "\"mined\""},   {"address", "\"qr1\""}, {"amount_darks", "1"},
      {"memo", "\"\""},   {"commit", "\"\""},       {"blind", "\"\""},     {"height", "0"},
      {"timestamp", "0"}, {"sig_r", "\"\""},        {"sig_s", "\"\""},
  };
  for (const auto& [k, v] : all) {
    if (k == skip) continue;
    // The comma depends on what has been written, not on the index, so skipping "v" gives a list
    // that starts with "kind" and not with a comma.
    if (!out.empty()) out += ",";
    out += fmt::format("\"{}\":{}", k, v);
  }
  return out;
}

TEST(ReceiptForm, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the message without its position; empty: reads
  };
  const std::string array11 = R"([2,"mined","qr1",1,"","","",0,0,"",""])";
  // Rows with a wrong value first skip the good member and then append the bad one; otherwise the
  // duplicate rule would answer instead. The row for a missing v also cuts off kind, so two
  // members are absent and the message must name the earlier one. 4294967296 is 2^32, one more
  // than v can hold. Unknown members are skipped, but a known one given twice is refused rather
  // than overwritten.
  const Case cases[] = {
      {"object", "{" + members() + "}", ""},
      {"keys in another order, blanks around", "\n {\"sig_s\":\"\"," + members("sig_s") + "} \t\r\n", ""},
      {"an extra member of any shape", "{\"note\":{\"x\":[1,null,true]}," + members() + "}", ""},
      {"array of eleven", array11, ""},
      {"array of ten", R"([2,"mined","qr1",1,"","","",0,0,""])",
       "invalid length 10, expected struct PaymentReceipt with 11 elements"},
      {"array of twelve", R"([2,"mined","qr1",1,"","","",0,0,"","",""])", "trailing characters"},
      {"missing sig_s", "{" + members("sig_s") + "}", "missing field `sig_s`"},
      {"missing v reported first", "{" + members("v").substr(members("v").find("\"address\"")) + "}",
       "missing field `v`"},
      {"kind twice", "{\"kind\":\"sent\"," + members() + "}", "duplicate field `kind`"},
      {"amount as a string", "{" + members("amount_darks") + ",\"amount_darks\":\"1\"}",
       "invalid type: string \"1\", expected u64"},
      {"negative amount", "{" + members("amount_darks") + ",\"amount_darks\":-1}",
       "invalid value: integer `-1`, expected u64"},
      {"fractional height", "{" + members("height") + ",\"height\":1.5}",
       "invalid type: floating point `1.5`, expected u64"},
      {"v above 32 bits", "{" + members("v") + ",\"v\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"null memo", "{" + members("memo") + ",\"memo\":null}", "invalid type: unit value, expected a string"},
      {"a second object after it", "{" + members() + "} {}", "trailing characters"},
      {"empty", "", "EOF while parsing a value"},
      {"blank", "  \n", "EOF while parsing a value"},
      {"a string", "\"receipt\"", "invalid type: string \"receipt\", expected struct PaymentReceipt"},
      {"byte-order mark", "\xEF\xBB\xBF{" + members() + "}", "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_receipt(types::as_bytes(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      // EXPECT_TRUE does not stop the test, so the value is read only if there is one.
      if (r) {
        EXPECT_EQ(r->kind, "mined");
      }
    } else {
      ASSERT_FALSE(r.has_value());
      // The message is compared without its position, which is held apart in the error. The line
      // must still be set, even for empty input.
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_GT(r.error().line, 0u) << "the reader's messages carry their position";
    }
  }
}

TEST(ReceiptForm, TextsMustBeUtf8) {
  // The byte 0xff cannot occur in UTF-8. The object is otherwise complete, so this byte is the one
  // reason left to refuse it.
  auto r = read_receipt(types::as_bytes("{" + members("memo") + ",\"memo\":\"\xff\"}"));
  ASSERT_FALSE(r.has_value());
}

// Nesting counts the receipt object itself and reaches into skipped members.
TEST(ReceiptForm, NestingLimitIncludesSkippedValues) {
  // The two deepest levels that must still read. At 127 the note holds 126 nested arrays, and the
  // receipt object makes up the last level.
  for (const size_t depth : {126u, 127u}) {
    SCOPED_TRACE(depth);
    // The receipt object is level 1, so `depth - 1` arrays inside a skipped member.
    const std::string note = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    auto r = read_receipt(types::as_bytes("{\"note\":" + note + "," + members() + "}"));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  // 127 arrays inside the receipt object make 128 levels, one beyond the deepest accepted above.
  // The member is unknown and its value unused, yet the limit still applies while it is skipped.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  auto r = read_receipt(types::as_bytes("{\"note\":" + deep + "," + members() + "}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace quintaros::receipt
