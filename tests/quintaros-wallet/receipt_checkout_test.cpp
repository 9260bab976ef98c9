// The receipt and checkout subcommands of quintaros-wallet, run in-process against a
// wallet directory and, for `till`, a scripted node.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quintaros-wallet/commands.h"
#include "receipt/receipt.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"
#include "support/scripted_node.h"
#include "wallet/wallet.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using wallet::testing::FakeChain;
using wallet::testing::ScriptNode;

// Fixed time handed to the commands through clock_, so stored times and printed expiries can be
// compared exactly.
constexpr uint64_t kNow = 1'800'000'000;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the wallet's own entry point inside the test process, with a temporary directory, an empty
// environment and a hand-set clock. Commands and open() meet on disk: a test prepares a wallet
// through open() and save(), runs a command on the same directory, then may open it again to see
// what was stored.
class CommandsTest : public ::testing::Test {
 protected:
  // Puts the program name and --datadir in front of args, so a test gives just what follows them:
  // a subcommand, or a global option such as --network before it.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {"quintaros-wallet", "--datadir", dir().string()});
    char *out_text = nullptr, *err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    Io io{::open_memstream(&out_text, &out_size), ::open_memstream(&err_text, &err_size)};
    const int status = wallet_main(args, env_, clock_, storage::Env::posix(), io);
    // open_memstream settles the buffer pointer and size on flush or close, so both streams are
    // closed before the strings are built. The buffers come from malloc and belong to the caller,
    // hence the two free calls.
    std::fclose(io.out);
    std::fclose(io.err);
    Outcome r{status, std::string(out_text, out_size), std::string(err_text, err_size)};
    std::free(out_text);
    std::free(err_text);
    return r;
  }
  // A child of the temporary directory that is not made in advance, so a test can tell whether a
  // command created a wallet.
  fs::path dir() const { return tmp_.path() / "wallet"; }
  // Opens the wallet as devnet, the network the commands also use when no --network is given; a
  // wallet is created if the directory has none yet.
  wallet::Wallet open() {
    auto w = wallet::Wallet::open_at(dir(), types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }

  quintaros::testing::TempDir tmp_;
  types::MapEnvironment env_;
  types::ManualClock clock_{kNow};
};

crypto::WalletKeys keys_of(uint8_t b) {
  std::array<uint8_t, 32> seed{};
  seed.fill(b);
  return crypto::WalletKeys::from_seed(seed);
}

// Builds a receipt that passes check_receipt. Signing comes last, once the fields are filled in; a
// test that alters a copy afterwards gets a receipt that must be refused.
receipt::PaymentReceipt signed_receipt() {
  const auto keys = keys_of(4);
  const auto blind = crypto::Scalar::from_u64(77);
  receipt::PaymentReceipt r;
  r.kind = "received";
  r.address = keys.address().encode();
  r.amount_darks = 150'000'000;
  r.memo = "order-17";
  // Made from the same amount and blind that the receipt states, because the check opens the
  // commitment with them. Adding 1 to the amount is enough to break it.
  r.commit = crypto::Commitment::create(r.amount_darks, blind).to_hex();
  r.blind = types::to_hex(blind.to_bytes());
  r.height = 9;
  r.timestamp = 5;
  receipt::sign_receipt(keys, r);
  return r;
}

TEST_F(CommandsTest, VerifyReceiptReadsAtMostTheReceiptLimitAndOpensNoWallet) {
  const receipt::PaymentReceipt r = signed_receipt();
  const auto checked = receipt::check_receipt(r);
  ASSERT_TRUE(checked.has_value());
  const std::string text = r.to_json() + "\n";
  // Neither altered copy is signed again. The errors expected below name the version and the
  // commitment, which pins what the user is told first.
  receipt::PaymentReceipt v3 = r;
  v3.v = 3;
  receipt::PaymentReceipt wrong_amount = r;
  wrong_amount.amount_darks += 1;
  const fs::path files = tmp_.path();
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    int status;
    std::string out, err;
  };
  // First line shared by the inputs that cannot be read as a receipt at all; each case adds its
  // own cause. The version 3 and changed amount cases do parse, so they get other messages.
  const std::string not_receipt = "Error: --file " + (files / "receipt.json").string() +
                                  " is not one receipt as the wallet writes it (prove-output or export-receipt)";
  // Trailing spaces pad the text to an exact size: 65536 bytes still verify, one more is refused.
  // In the last case `{}` is two characters long, so the missing field is reported at column 2,
  // the closing brace.
  const Case cases[] = {
      {"valid", text, 0, receipt::verified_text(r, *checked), ""},
      {"exactly 65536 bytes", text + std::string(65'536 - text.size(), ' '), 0, receipt::verified_text(r, *checked), ""},
      {"65537 bytes", text + std::string(65'537 - text.size(), ' '), 1, "",
       not_receipt + "\n\nCaused by:\n    input exceeds safe JSON size limit (65536 bytes)\n"},
      {"missing", "", 1, "",
       "Error: cannot open " + (files / "receipt.json").string() + "\n\nCaused by:\n    No such file or directory\n"},
      {"version 3", v3.to_json(), 1, "",
       "Error: This receipt is version 3, which this wallet does not know how to check. A newer version may say more "
       "than this one can read, so it is refused rather than half-understood.\n"},
      {"amount changed", wrong_amount.to_json(), 1, "", "Error: commitment does not open to the stated amount\n"},
      {"not UTF-8", "{\"memo\":\"\xff\"}", 1, "", not_receipt + "\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {"not a receipt", "{}", 1, "", not_receipt + "\n\nCaused by:\n    missing field `v` at line 1 column 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = files / "receipt.json";
    // The cases share one path, so the file left by the case before has to go, or the "missing"
    // case would find it.
    fs::remove(file);
    if (!c.content.empty()) quintaros::testing::write_file(file, c.content);
    const Outcome o = run({"verify-receipt", "--file", file.string()});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir())) << "verify-receipt creates no wallet";
}

// Places one owned output and one sent history line directly in the wallet file, with no node
// involved, then checks that each command prints a receipt that reads back and verifies.
TEST_F(CommandsTest, ProveOutputAndExportReceiptPrintSignedReceipts) {
  std::string sent_txid = "5e" + std::string(62, '7');
  std::string address;
  {
    wallet::Wallet w = open();
    address = w.address_string();
    wallet::OwnedOutput o;
    // The same blind goes into the commitment and into blind_hex. If they differed, the receipt
    // for this output would not open to 4000 and check_receipt would fail.
    const auto blind = crypto::Scalar::from_u64(99);
    o.commit = crypto::Commitment::create(4'000, blind);
    o.value = 4'000;
    o.blind_hex = types::to_hex(blind.to_bytes());
    o.key_offset_hex = std::string(64, '0');
    o.height = 3;
    w.file().outputs.push_back(o);
    wallet::HistoryEntry sent;
    sent.direction = wallet::Direction::Sent;
    sent.txid = sent_txid;
    sent.amount = 2'500;
    sent.memo = "rent";
    sent.height = 8;
    w.file().history.push_back(sent);
    // The commands load the wallet from disk, so the entries must be saved before the first run.
    ASSERT_TRUE(w.save().has_value());
  }
  struct Case {
    std::vector<std::string> args;
    std::string kind;
    uint64_t amount;
  };
  // The txid is given as the two characters 5E while the stored one is 64 long and begins with 5e:
  // a prefix is enough and letter case does not matter.
  const Case cases[] = {
      {{"prove-output", "--commit", ""}, "received", 4'000},
      {{"export-receipt", "--txid", "5E"}, "sent", 2'500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = run(c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    auto r = receipt::read_receipt(types::as_bytes(o.out));
    ASSERT_TRUE(r.has_value());
    // Writing the parsed receipt again must give the same bytes, so the command prints exactly the
    // form that to_json produces plus a newline.
    EXPECT_EQ(r->to_json() + "\n", o.out);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->amount_darks, c.amount);
    EXPECT_EQ(r->address, address);
    EXPECT_TRUE(receipt::check_receipt(*r).has_value());
  }
  EXPECT_EQ(run({"export-receipt", "--txid", "99"}).err, "Error: no history entry matches\n");
}

TEST_F(CommandsTest, InvoicePrintsOneRequestAndTheNote) {
  // The blanks around the reference are dropped before it is stored, while the inner one is kept
  // and becomes %20 in the request.
  const Outcome o = run({"invoice", "--reference", " order 17 ", "--darks", "150000000"});
  ASSERT_EQ(o.status, 0) << o.err;
  wallet::Wallet w = open();
  ASSERT_EQ(w.file().invoices.size(), 1u);
  const auto& stored = w.file().invoices[0];
  EXPECT_EQ(stored.reference, "order 17");
  EXPECT_EQ(stored.created_unix, kNow);
  EXPECT_FALSE(stored.expires_unix.has_value());
  EXPECT_EQ(o.out, "quintaros:" + w.address_string() + "?network=devnet&amount=150000000&memo=order%2017&id=order%2017\n");
  // The note goes to stderr, which leaves stdout holding the request alone for a caller that
  // captures it.
  EXPECT_EQ(o.err,
            "\nA request is not a payment. Run `till` to see whether it was paid\n"
            "and whether the payment meets your confirmation policy (reorg risk remains).\n");

  // The expiry is the clock plus this number of seconds, and the sum must stop at the largest
  // 64-bit value. Plain addition would wrap to 1799999999, one second before now.
  const Outcome late = run({"invoice", "--reference", "r2", "--expires-in", "18446744073709551615"});
  ASSERT_EQ(late.status, 0) << late.err;
  EXPECT_NE(late.out.find("?network=devnet&memo=r2&id=r2&expires=18446744073709551615\n"), std::string::npos)
      << late.out;

  // Compared with the trimmed reference stored by the first invoice, so this one counts as a
  // duplicate and prints no request.
  const Outcome again = run({"invoice", "--reference", "order 17"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Error: This till already has an invoice with the reference order 17. Two invoices sharing one reference "
            "would both be settled by the same payment.\n");
}

TEST_F(CommandsTest, CheckoutIsRefusedOnMainnetBeforeAnythingIsCreated) {
  // Gives --network once before the subcommand and once after it; both places must lead to the
  // refusal.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--network", "mainnet", "invoice", "--reference", "r"},
                                                                {"till", "--network", "mainnet"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: the checkout commands are a devnet/testnet prototype and are not enabled on mainnet\n");
    EXPECT_FALSE(fs::exists(dir()));
  }
}

TEST_F(CommandsTest, TillSyncsThenShowsEveryInvoice) {
  const crypto::Address own = open().address();
  {
    wallet::Wallet w = open();
    // The three invoices ask for an exact amount, for no particular amount, and for an amount that
    // nobody pays.
    ASSERT_TRUE(w.add_invoice({"order-17", 100, "", kNow, std::nullopt, std::nullopt}).has_value());
    ASSERT_TRUE(w.add_invoice({"a-reference-of-20-ch", std::nullopt, "", kNow, std::nullopt, std::nullopt}).has_value());
    ASSERT_TRUE(w.add_invoice({"unpaid", 7, "", kNow, std::nullopt, std::nullopt}).has_value());
  }
  // Block heights start at 0, so the six blocks end at tip 5. The order-17 payment at height 1 has
  // 5 - 1 + 1 = 5 confirmations and the next one, at height 2, has 4. The last three blocks pay
  // someone else and just add depth.
  FakeChain chain;
  chain.add_block({wallet::testing::coinbase(own, 100)});  // mined: never settles an invoice
  chain.add_block({wallet::testing::pay(own, 100, " order-17 ")});
  chain.add_block({wallet::testing::pay(own, 5, "a-reference-of-20-ch")});
  for (int i = 0; i < 3; ++i) chain.add_block({wallet::testing::pay(crypto::Address{}, 1)});
  ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); });

  // With a threshold of 5, the first payment is confirmed and the second stands at 4/5. The
  // reference column is 16 wide, and the 20-character reference is printed whole, pushing its line
  // to the right.
  const Outcome text = run({"till", "--rpc", node.address(), "--confirmations", "5"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "order-17         Paid                         Confirmed \u2014 threshold met; reorg risk remains\n"
            "a-reference-of-20-ch Paid                         Confirming 4/5 \u2014 do not hand over yet\n"
            "unpaid           Waiting                      Not paid\n");

  // Without --confirmations the threshold is 10, so the same five confirmations now read as
  // confirming. Each invoice is one JSON object on its own line, with null where no amount was
  // asked.
  const Outcome json = run({"till", "--rpc", node.address(), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"asked_darks\":100,\"candidates\":0,\"invoice\":\"Paid\",\"received_darks\":100,\"reference\":"
            "\"order-17\",\"settlement\":\"confirming:5/10\",\"tip_height\":5}\n"
            "{\"asked_darks\":null,\"candidates\":0,\"invoice\":\"Paid\",\"received_darks\":5,\"reference\":"
            "\"a-reference-of-20-ch\",\"settlement\":\"confirming:4/10\",\"tip_height\":5}\n"
            "{\"asked_darks\":7,\"candidates\":0,\"invoice\":\"Waiting\",\"received_darks\":0,\"reference\":"
            "\"unpaid\",\"settlement\":\"not_paid\",\"tip_height\":5}\n");
}

TEST_F(CommandsTest, TillWithoutInvoicesPrintsNothingAndNeedsTheTipHeight) {
  FakeChain chain;
  chain.add_block({wallet::testing::pay(crypto::Address{}, 1)});
  ScriptNode node([&](const nlohmann::json& req, const std::string&) { return chain.answer(req); });
  const Outcome o = run({"till", "--rpc", node.address()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");

  // Counts status requests alone. The first reply is passed on unchanged and later ones carry a
  // height of -1, so the run gets past its first status call and then fails on the tip, even with
  // no invoice to show.
  int statuses = 0;
  ScriptNode bad([&](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "status" && ++statuses > 1) {
      nlohmann::json s = chain.status();
      s["tip_height"] = -1;
      return wallet::testing::Reply::result(s);
    }
    return chain.answer(req);
  });
  const Outcome refused = run({"till", "--rpc", bad.address()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: node did not report its tip height\n");
}

TEST_F(CommandsTest, TillHelpSaysMatchedPaymentsAreNotFilteredByTime) {
  const Outcome o = run({"till", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("a reused reference can be settled by an older payment"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace quintaros::wallet_app
