// The real quintaros-receipt-evidence against receipts and blocks of a devnet chain
// mined in-process: a passing run, each check failing on its own crafted input, the
// input bounds and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "consensus/chain_fixture.h"
#include "crypto/stealth.h"
#include "receipt/evidence.h"
#include "receipt/receipt.h"
#include "support/files.h"
#include "support/help_text.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json_writer.h"

namespace quintaros::receipt {
namespace {

namespace ts = consensus::test_support;
using testing::Outcome;

// One devnet chain for the whole suite: eleven blocks paying the miner, then a block
// whose transaction pays the payee from the miner's first matured coinbase.
struct Devnet {
  ts::Wallet miner = ts::Wallet::from_byte(1);
  ts::Wallet payee = ts::Wallet::from_byte(2);
  std::optional<consensus::Chain> chain;
  consensus::Block paying;   // the block holding the payment
  uint64_t payment_index = 0;  // its position in that block's outputs
  PaymentReceipt received;   // the payee's receipt for the payment
  PaymentReceipt mined;      // the miner's receipt for that block's coinbase
  uint64_t coinbase_index = 0;

  Devnet() {
    auto c = consensus::Chain::new_fair(types::NetworkId::Devnet);
    EXPECT_TRUE(c.has_value());
    chain.emplace(std::move(*c));
    ts::extend_to(*chain, miner.address, 11);
    const auto coins = ts::owned_outputs(*chain, miner);
    EXPECT_FALSE(coins.empty());
    const auto tx = ts::spend(miner, coins.front(), payee.address, 123'456'789, 100'000, false, types::NetworkId::Devnet);
    // Read before mining, so the block is applied at the time that belongs to its own height.
    const uint64_t h = chain->next_height();
    paying = ts::mine_next(*chain, miner.address, {tx});
    auto applied = chain->apply_block_inner(paying, ts::time_at(h), std::nullopt);
    EXPECT_TRUE(applied.has_value()) << applied.error().to_string();

    // The payment is found the way the payee would find it, by scanning each output with the scan
    // secret. The order of outputs in the body is not assumed, so both indexes are recorded for
    // the expected report.
    for (size_t i = 0; i < paying.body.outputs.size(); ++i) {
      const auto& o = paying.body.outputs[i];
      if (auto s = crypto::stealth::scan_output(payee.keys.scan_secret(), payee.address.spend_public, o)) {
        received = receipt_for(payee, "received", o, *s, paying.header);
        payment_index = i;
      }
      // Only the coinbase is wanted for the miner: an ordinary output that also belongs to the
      // miner, such as change, is passed over by its features.
      if (o.features == crypto::OutputFeature::Coinbase) {
        auto s = crypto::stealth::scan_output(miner.keys.scan_secret(), miner.address.spend_public, o);
        EXPECT_TRUE(s.has_value());
        if (s) mined = receipt_for(miner, "mined", o, *s, paying.header);
        coinbase_index = i;
      }
    }
    // Shows that the scan found the payment and opened it to the amount passed to spend above.
    EXPECT_EQ(received.amount_darks, 123'456'789u);
  }

  // Builds a receipt from what the scan opened: value and blind are the commitment's opening,
  // commit names the output, and height and timestamp come from the block's header. The version is
  // not set here, while the expected report counts on 2. Signing comes last because the signature
  // covers what was filled in before; a later change of kind makes it invalid.
  static PaymentReceipt receipt_for(const ts::Wallet& w, std::string kind, const crypto::Output& o,
                                    const crypto::stealth::ScannedOutput& s, const consensus::BlockHeader& header) {
    PaymentReceipt r;
    r.kind = std::move(kind);
    r.address = w.address.encode();
    r.amount_darks = s.value;
    r.memo = s.memo;
    r.commit = o.commit.to_hex();
    r.blind = types::to_hex(s.blind.to_bytes());
    r.height = header.height;
    r.timestamp = header.timestamp_unix;
    sign_receipt(w.keys, r);
    return r;
  }
};

// The block as the node writes it in a get_blocks page: every object's members in
// ascending name order.
std::string node_json(const consensus::Block& b) { return nlohmann::json::parse(types::to_json_string(b)).dump(); }

// Runs the tool as a separate process on files in a temporary folder. Each test gets its own
// folder, because GoogleTest builds a new fixture object per test, while the mined chain is shared
// by the suite. A test that wants a changed block or receipt copies it first.
class EvidenceTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { devnet_ = new Devnet(); }
  static void TearDownTestSuite() {
    delete devnet_;
    devnet_ = nullptr;
  }

  // Const, because an edit by one test would reach all that run after it.
  const Devnet& net() const { return *devnet_; }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string write(const std::string& name, std::string_view text) const {
    testing::write_file(dir_.path() / name, text);
    return path(name);
  }
  static std::string anchor_of(const consensus::Block& b) { return b.hash().to_string(); }

  Outcome run(const std::vector<std::string>& args) const {
    return testing::run_program(std::string(QUINTAROS_BIN_DIR) + "/quintaros-receipt-evidence", args);
  }
  // The tool on a receipt and a block given as texts, with the anchor.
  Outcome check(const std::string& receipt, const std::string& block, const std::string& anchor) const {
    // The two file names are fixed, so a second call in one test overwrites the first pair. Tests
    // that expect a file name in the message build it with path() from the same names.
    return run({"--receipt", write("receipt.json", receipt), "--block", write("block.json", block), "--anchor", anchor});
  }
  // Without an anchor the block's own hash is used, which is what lets a test edit a header and
  // still pass the anchor check.
  Outcome check(const PaymentReceipt& r, const consensus::Block& b, std::optional<std::string> anchor = {}) const {
    return check(r.to_json() + "\n", node_json(b), anchor ? *anchor : anchor_of(b));
  }

  // The whole of standard output for a passing run. Height and hash are taken from the block, kind
  // and amount from the receipt, and the index from the caller. The version is fixed at 2, since
  // version 1 is refused.
  static std::string report(const PaymentReceipt& r, const consensus::Block& b, uint64_t index) {
    return "RECEIPT + ANCHORED BLOCK BODY: VERIFIED\n"
           "receipt version .... 2\n"
           "kind ............... " + r.kind + "\n"
           "opened amount ...... " + std::to_string(r.amount_darks) + " darks\n"
           "block height ....... " + std::to_string(b.header.height) + "\n"
           "block hash ......... " + b.hash().to_string() + "\n"
           "output index ....... " + std::to_string(index) + "\n"
           "\n"
           "Established: signature, commitment opening, canonical body,\n"
           "header/body binding and matching output in the specified block.\n"
           "NOT established: independent validity of the hash anchor, PoW,\n"
           "canonical-chain membership, confirmations, finality, or unspentness.\n"
           "Never derive the independent anchor from the same untrusted block file.\n";
  }

  // Status 1 means a failed check or an unusable input, where the command line test expects 2 for
  // wrong arguments. Standard output must stay empty, so no part of the VERIFIED report may appear
  // before a failure.
  static void expect_failure(const Outcome& o, const std::string& report) {
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, report + "\n");
  }

  testing::TempDir dir_;
  static Devnet* devnet_;
};

Devnet* EvidenceTool::devnet_ = nullptr;

const std::string kNotAReceipt =
    "is not one receipt as the wallet writes it (quintaros-wallet prove-output or export-receipt)";
const std::string kNotABlock = "is not one block: save one element of the node's get_blocks result";

TEST_F(EvidenceTool, ReceiptsFromTheChainPassAllChecks) {
  struct Case {
    const char* name;
    const PaymentReceipt* receipt;
    uint64_t index;
  };
  const Case cases[] = {{"received payment", &net().received, net().payment_index},
                        {"mined coinbase", &net().mined, net().coinbase_index}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = check(*c.receipt, net().paying);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, report(*c.receipt, net().paying, c.index));
  }
}

TEST_F(EvidenceTool, AnchorInUpperCaseMatchesAndIsPrintedInLowerCase) {
  std::string anchor = anchor_of(net().paying);
  std::transform(anchor.begin(), anchor.end(), anchor.begin(), [](unsigned char c) { return std::toupper(c); });
  const Outcome o = check(net().received, net().paying, anchor);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, report(net().received, net().paying, net().payment_index));
}

TEST_F(EvidenceTool, BlockInDeclaredOrderAndAsAnArrayReadsToo) {
  const auto& b = net().paying;
  // The array form carries the two members by position, header first and body second, without
  // their names.
  const std::string as_array =
      "[" + types::to_json_string(b.header) + ",\n" + types::to_json_string(b.body) + "]";
  for (const std::string& text : {types::to_json_string(b), as_array}) {
    const Outcome o = check(net().received.to_json(), text, anchor_of(b));
    EXPECT_EQ(o.status, 0) << o.err;
  }
}

// Each row breaks one thing and meets the check that guards it, with its own text.
TEST_F(EvidenceTool, EachCheckFailsOnItsOwnInput) {
  const auto& paying = net().paying;
  const auto& payee = net().payee;
  // Signs an edited receipt again with the payee's keys, so that it passes the signature check and
  // reaches the later check it is meant for. Receipts meant to fail before or at the signature are
  // not signed again after the edit.
  const auto resign = [&](PaymentReceipt r) {
    sign_receipt(payee.keys, r);
    return r;
  };
  const consensus::Block& earlier = net().chain->blocks()[5];

  // A body edited without touching the header: the anchor still matches it.
  consensus::Block swapped = paying;
  std::swap(swapped.body.outputs[0], swapped.body.outputs[1]);
  consensus::Block shortened = paying;
  // Drops an output that is not the payment: index 1 when the payment is at 0, otherwise index 0.
  // The remaining outputs keep their order, so the canonical check passes and the body root is
  // what fails.
  shortened.body.outputs.erase(shortened.body.outputs.begin() + (net().payment_index == 0 ? 1 : 0));
  // Bodies edited and committed again by an edited header, anchored at its new hash.
  const auto recommit = [](consensus::Block b) {
    // Sorting comes first so that the root is taken from the body in its final order. The proof of
    // work is not redone for the new header; the tool does not claim to check it, and other_twice
    // passes this way.
    b.body.canonicalise();
    b.header.body_root = b.body.hash();
    return b;
  };
  consensus::Block doubled = paying;
  doubled.body.outputs.push_back(paying.body.outputs[net().payment_index]);
  doubled = recommit(doubled);
  consensus::Block without = paying;
  without.body.outputs.erase(without.body.outputs.begin() + static_cast<long>(net().payment_index));
  without = recommit(without);
  consensus::Block other_twice = paying;  // two equal outputs, neither the receipt's
  other_twice.body.outputs.push_back(paying.body.outputs[net().coinbase_index]);
  other_twice = recommit(other_twice);
  consensus::Block renonced = paying;
  renonced.header.nonce += 1;
  consensus::Block retimed = paying;
  retimed.header.timestamp_unix += 1;

  PaymentReceipt v1 = net().received;
  // Not signed again: the version is refused before the signature is looked at.
  v1.v = 1;
  PaymentReceipt bad_address = net().received;
  bad_address.address = "qr1" + std::string(10, 'z');
  PaymentReceipt checksum = net().received;
  // Changes the last character to one that surely differs: a 0 becomes 1, anything else becomes 0.
  checksum.address.back() = checksum.address.back() == '0' ? '1' : '0';
  PaymentReceipt sent = net().received;
  sent.kind = "sent";
  sent = resign(sent);
  PaymentReceipt relabelled = net().received;  // signed as received, shown as mined
  relabelled.kind = "mined";
  PaymentReceipt unopened = net().received;
  unopened.blind.clear();
  unopened = resign(unopened);
  // Breaks two rules at once, so its row shows that the kind is checked before the opening. The
  // copy was signed with the old kind, so it needs another signature.
  PaymentReceipt unopened_sent = unopened;
  unopened_sent.kind = "sent";
  unopened_sent = resign(unopened_sent);
  PaymentReceipt higher = net().received;
  higher.height += 1;
  higher = resign(higher);
  PaymentReceipt odd_commit = net().received;
  odd_commit.commit.pop_back();
  PaymentReceipt big_blind = net().received;
  // The Ed25519 group order as 32 little-endian bytes, the smallest value that is not a reduced
  // scalar; with ec as the first byte it would be one less and canonical.
  big_blind.blind = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  PaymentReceipt short_r = net().received;
  short_r.sig_r.resize(62);
  PaymentReceipt short_r_bad_s = short_r;
  // The short sig_r is kept, yet the expected error is about the q in sig_s, so both fields are
  // decoded before their lengths are checked.
  short_r_bad_s.sig_s[3] = 'q';

  struct Case {
    const char* name;
    PaymentReceipt receipt;
    const consensus::Block* block;
    std::string anchor;  // empty: the block's own hash
    std::string report;
  };
  // A single cause is printed bare after four spaces; when there are two, they are numbered 0: and
  // 1:. The rows below depend on this layout.
  const std::string crypto_failed = "Error: receipt cryptography failed\n\nCaused by:\n";
  // Where an input breaks more than one rule, the text fixes which check speaks first. The receipt
  // held against an earlier block, for example, is refused for its height and not for the absent
  // commitment.
  const Case cases[] = {
      {"version 1", v1, &paying, "", "Error: anchored evidence requires a v2 receipt with signed kind"},
      {"malformed address", bad_address, &paying, "",
       crypto_failed + "    0: receipt address\n    1: malformed address"},
      {"address checksum", checksum, &paying, "",
       crypto_failed + "    0: receipt address\n    1: address checksum mismatch \u2014 check for a typo"},
      {"commit of 63 digits", odd_commit, &paying, "",
       crypto_failed + "    0: commit hex\n    1: Odd number of digits"},
      {"blind at the group order", big_blind, &paying, "", crypto_failed + "    non-canonical blinding factor"},
      {"sig_r of 31 bytes", short_r, &paying, "", crypto_failed + "    signature fields must be 32 bytes"},
      {"sig_r short and sig_s not hex", short_r_bad_s, &paying, "",
       crypto_failed + "    0: sig_s\n    1: Invalid character 'q' at position 3"},
      {"kind changed after signing", relabelled, &paying, "",
       crypto_failed + "    receipt signature is not valid for this address"},
      {"sent kind", sent, &paying, "", "Error: only received/mined commitment-opening receipts are supported"},
      {"no opening", unopened, &paying, "", "Error: receipt contains no proven commitment opening"},
      {"no opening and sent: kind first", unopened_sent, &paying, "",
       "Error: only received/mined commitment-opening receipts are supported"},
      {"another anchor", net().received, &paying, anchor_of(earlier),
       "Error: supplied block does not match the independent hash anchor"},
      {"nonce altered", net().received, &renonced, anchor_of(paying),
       "Error: supplied block does not match the independent hash anchor"},
      {"timestamp altered", net().received, &retimed, anchor_of(paying),
       "Error: supplied block does not match the independent hash anchor"},
      {"another height", higher, &paying, "", "Error: receipt height does not match the anchored block"},
      {"receipt for another block", net().received, &earlier, "",
       "Error: receipt height does not match the anchored block"},
      {"non-canonical body", net().received, &swapped, "", "Error: block body is not in canonical order"},
      {"body root mismatch", net().received, &shortened, "", "Error: block body is not committed by the supplied header"},
      {"two outputs with the commitment", net().received, &doubled, "",
       "Error: duplicate output commitment in supplied block"},
      {"no output with the commitment", net().received, &without, "",
       "Error: receipt commitment absent from block outputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(check(c.receipt, *c.block, c.anchor.empty() ? anchor_of(*c.block) : c.anchor), c.report);
  }

  // Two equal outputs that are not the receipt's do not matter.
  const Outcome o = check(net().received, other_twice);
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(EvidenceTool, AnchorIsCheckedBeforeAnyFileIsOpened) {
  // Both options name a file that does not exist, so an error about the anchor shows that the
  // anchor was judged first.
  const std::string missing = path("missing.json");
  struct Case {
    std::string anchor;
    std::string cause;
  };
  const std::string good = anchor_of(net().paying);
  // The hash has 64 digits. One dropped leaves 63, an odd count, so the hex itself is bad; two
  // dropped leave 62, valid hex of 31 bytes. The leading space and the 0x replace as many digits,
  // so those rows have the right length and fail on a character.
  const Case cases[] = {
      {good.substr(1), "invalid hex"},
      {good.substr(2), "hash must be 32 bytes"},
      {"", "hash must be 32 bytes"},
      {" " + good.substr(1), "invalid hex"},
      {good + " ", "invalid hex"},
      {"0x" + good.substr(2), "invalid hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    expect_failure(run({"--receipt", missing, "--block", missing, "--anchor", c.anchor}),
                   "Error: anchor must be an exact 32-byte hex block hash\n\nCaused by:\n    " + c.cause);
  }
}

TEST_F(EvidenceTool, FilesAreReadInOrderWithTheirOwnMessages) {
  const std::string anchor = anchor_of(net().paying);
  const std::string receipt = write("r.json", net().received.to_json());
  const std::string block = write("b.json", node_json(net().paying));
  const std::string missing = path("missing.json");
  const std::string broken = write("broken.json", "{\"v\":2,");
  const std::string page = write("page.json", "[" + node_json(net().paying) + "]");
  const std::string reply = write("reply.json", "{\"result\":[" + node_json(net().paying) + "],\"error\":null,\"id\":1}");
  const std::string bom = write("bom.json", "\xEF\xBB\xBF" + node_json(net().paying));
  const std::string two = write("two.json", net().received.to_json() + "\n{}");
  const std::string twice = write("twice.json", "{\"kind\":\"mined\"," + net().received.to_json().substr(1));
  std::string no_sig_s_text = net().received.to_json();
  // Cuts from the comma before sig_s to the end; the object is closed again when the file is
  // written. The search relies on to_json's line breaks and two-space indent, and erase throws if
  // the text is not found.
  no_sig_s_text.erase(no_sig_s_text.find(",\n  \"sig_s\""));
  const std::string no_sig_s = write("nosigs.json", no_sig_s_text + "\n}");
  std::string text_amount = net().received.to_json();
  // The 16 characters are the quoted name, the colon and a space. The new text gives amount_darks
  // the string "1" and leaves the old number as the value of an extra member, so the JSON stays
  // well formed and only the type is wrong.
  text_amount.replace(text_amount.find("\"amount_darks\": "), 16, "\"amount_darks\": \"1\", \"was\": ");
  const std::string string_amount = write("stramount.json", text_amount);
  const std::string annotated = write("note.json", "{\"note\": \"for the auditor\"," + net().received.to_json().substr(1));

  struct Case {
    const char* name;
    std::string receipt, block;
    int status;
    std::string report;  // a prefix of standard error; empty: passes
  };
  // The line naming the file and where the right one comes from, then the reader's words.
  const auto receipt_json = [](const std::string& file) {
    return "Error: --receipt " + file + " " + kNotAReceipt + "\n\nCaused by:\n    0: invalid receipt JSON\n    1: ";
  };
  const auto block_json = [](const std::string& file) {
    return "Error: --block " + file + " " + kNotABlock +
           "\n\nCaused by:\n    0: invalid Block JSON (extract one element from get_blocks.result)\n    1: ";
  };
  // Rows with two bad inputs settle the order: a broken receipt is reported before a missing block
  // is opened, while a version 1 receipt gives way to a broken block, so the version is judged
  // after both files are read. A folder can be opened but not read, hence its different message.
  const Case cases[] = {
      {"missing receipt", missing, block, 1, "Error: cannot open " + missing + "\n\nCaused by:\n    No such file or directory"},
      {"receipt is a folder", dir_.path().string(), block, 1, "Error: cannot read " + dir_.path().string() + "\n\nCaused by:\n"},
      {"broken receipt before a missing block", broken, missing, 1, receipt_json(broken) + "EOF while parsing"},
      {"missing block", receipt, missing, 1, "Error: cannot open " + missing + "\n\nCaused by:\n    No such file or directory"},
      {"a get_blocks page", receipt, page, 1, block_json(page)},
      {"a whole reply", receipt, reply, 1, block_json(reply) + "missing field `header`"},
      {"byte-order mark", receipt, bom, 1, block_json(bom) + "expected value at line 1 column 1"},
      {"a second object after the receipt", two, block, 1, receipt_json(two) + "trailing characters at line "},
      {"kind twice", twice, block, 1, receipt_json(twice) + "duplicate field `kind` at line 3 column 8"},
      {"no sig_s", no_sig_s, block, 1, receipt_json(no_sig_s) + "missing field `sig_s` at line "},
      {"amount as text", string_amount, block, 1, receipt_json(string_amount) + "invalid type: string \"1\", expected u64 at line "},
      {"an extra member", annotated, block, 0, ""},
      {"v1 receipt and a broken block: the block is read first", write("v1.json", [&] {
         PaymentReceipt r = net().received;
         r.v = 1;
         return r.to_json();
       }()), broken, 1, block_json(broken)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run({"--receipt", c.receipt, "--block", c.block, "--anchor", anchor});
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.report.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err.substr(0, c.report.size()), c.report) << o.err;
    }
  }
}

TEST_F(EvidenceTool, InputsUpToTheirLimitsAndNotBeyond) {
  const std::string anchor = anchor_of(net().paying);
  const std::string receipt = net().received.to_json();
  const std::string block = node_json(net().paying);
  // Both must be shorter than the limits, or the subtraction in padded would wrap around and ask
  // for a huge string.
  ASSERT_LT(receipt.size(), kReceiptFileLimit);
  ASSERT_LT(block.size(), kBlockFileLimit);
  // Trailing spaces are white space to JSON, so only the size changes.
  const auto padded = [](const std::string& text, uint64_t size) { return text + std::string(size - text.size(), ' '); };

  struct Case {
    const char* name;
    std::string receipt, block;
    std::string report;  // empty: passes
  };
  // The limits are inclusive: 65536 bytes pass and 65537 do not. The size error stands as the only
  // cause, without the "invalid JSON" line that a parsing failure puts above its own.
  const Case cases[] = {
      {"receipt of exactly 65536 bytes", padded(receipt, 65'536), block, ""},
      {"receipt of 65537 bytes", padded(receipt, 65'537), block,
       "Error: --receipt " + path("receipt.json") + " " + kNotAReceipt +
           "\n\nCaused by:\n    input exceeds safe JSON size limit (65536 bytes)"},
      {"block of exactly 16777216 bytes", receipt, padded(block, 16'777'216), ""},
      {"block of 16777217 bytes", receipt, padded(block, 16'777'217),
       "Error: --block " + path("block.json") + " " + kNotABlock +
           "\n\nCaused by:\n    input exceeds safe JSON size limit (16777216 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = check(c.receipt, c.block, anchor);
    if (c.report.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
    } else {
      expect_failure(o, c.report);
    }
  }
}

// Nesting is counted through members that are skipped, the outer object being level 1.
TEST_F(EvidenceTool, NestingOf127LevelsReadsAnd128DoNot) {
  const std::string anchor = anchor_of(net().paying);
  const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto with_note = [&](const std::string& object, size_t total) {
    // The object itself is level 1, so total - 1 arrays go inside it: 126 for a total of 127.
    // substr(1) drops the object's own brace, as the new text has already opened it.
    return "{\"note\":" + nested(total - 1) + "," + object.substr(1);
  };
  const std::string receipt = net().received.to_json();
  const std::string block = node_json(net().paying);

  Outcome o = check(with_note(receipt, 127), with_note(block, 127), anchor);
  EXPECT_EQ(o.status, 0) << o.err;

  // Only one file at a time goes to 128 levels, so the message is tied to that file. The text
  // {"note": takes 8 columns and 127 opening brackets follow; the last, which opens level 128,
  // stands at column 135.
  o = check(with_note(receipt, 128), block, anchor);
  expect_failure(o, "Error: --receipt " + path("receipt.json") + " " + kNotAReceipt +
                        "\n\nCaused by:\n    0: invalid receipt JSON\n    1: recursion limit exceeded at line 1 column 135");
  o = check(receipt, with_note(block, 128), anchor);
  expect_failure(o, "Error: --block " + path("block.json") + " " + kNotABlock +
                        "\n\nCaused by:\n    0: invalid Block JSON (extract one element from get_blocks.result)\n"
                        "    1: recursion limit exceeded at line 1 column 135");
}

TEST_F(EvidenceTool, CommandLine) {
  const std::string r = write("r.json", net().received.to_json());
  const std::string b = write("b.json", node_json(net().paying));
  const std::string a = anchor_of(net().paying);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a text standard error contains
  };
  // Status 2 is for arguments the tool cannot accept: missing, repeated, empty, not UTF-8 or
  // unknown ones. The byte ff cannot occur in UTF-8. The last row joins names and values with
  // equals signs and runs the whole check.
  const Case cases[] = {
      {"no anchor", {"--receipt", r, "--block", b}, 2, "--anchor"},
      {"no receipt", {"--block", b, "--anchor", a}, 2, "--receipt"},
      {"receipt twice", {"--receipt", r, "--receipt", r, "--block", b, "--anchor", a}, 2, "--receipt"},
      {"empty block path", {"--receipt", r, "--block", "", "--anchor", a}, 2, "--block"},
      {"anchor not UTF-8", {"--receipt", r, "--block", b, "--anchor", "\xff"}, 2, "--anchor"},
      {"a positional argument", {"--receipt", r, "--block", b, "--anchor", a, "extra"}, 2, "extra"},
      {"an unknown option", {"--receipt", r, "--block", b, "--anchor", a, "--verbose"}, 2, "--verbose"},
      {"a short form", {"-r", r, "--block", b, "--anchor", a}, 2, ""},
      {"equals forms", {"--receipt=" + r, "--block=" + b, "--anchor=" + a}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    if (c.status == 2) {
      EXPECT_EQ(o.out, "");
    }
  }

  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Verify a disclosed payment against an independently anchored block", "--receipt RECEIPT",
                           "--block BLOCK", "--anchor ANCHOR", "Version 2 receipt JSON exported by the wallet",
                           "One full JSON Block object, not a get_blocks array or an RPC wrapper",
                           "Exact block hash obtained separately from an independently verified chain"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(run({"-h"}).status, 0);
  EXPECT_NE(help.out.find("Reads no environment variable"), std::string::npos) << help.out;
  EXPECT_EQ(quintaros::testing::undocumented_entries(help.out), std::vector<std::string>{}) << help.out;
  // The text is compared whole, so a new version number in the tool has to be entered here as
  // well.
  for (const char* flag : {"-V", "--version"}) {
    const Outcome version = run({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quintaros-receipt-evidence 2.0.1\n");
  }
}

}  // namespace
}  // namespace quintaros::receipt
