// Checkouts on a real devnet node: an invoice of the view-only till and one of
// the wallet itself, each paid by the miner's wallet quoting its reference,
// reported paid and then settled once the payment is deep enough.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/process_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wallet_program.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node::test_support::DaemonProcess;
using node::test_support::wait_until;
using quintaros::testing::field_of;
using quintaros::testing::lines_of;
using quintaros::testing::WalletProgram;

uint64_t blocks(DaemonProcess& node) {
  const auto s = node.call("status");
  return s.is_object() && s.contains("blocks") && s["blocks"].is_number() ? s["blocks"].get<uint64_t>() : 0;
}

// The JSON line of `reference` in a --json till report (null when absent).
nlohmann::json line_of(const std::string& out, const std::string& reference) {
  for (const auto& line : lines_of(out)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("reference", "") == reference) return j;
  }
  return nullptr;
}

// A till report with the given confirmation threshold.
using Report = std::function<quintaros::testing::Outcome(const std::string& confirmations)>;

// Polls a till report until the settlement of `reference` starts with `settlement`; the
// last line seen.
nlohmann::json wait_for(const Report& till, const std::string& confirmations, const std::string& reference,
                        const std::string& settlement) {
  nlohmann::json last;
  wait_until(
      [&] {
        const auto r = till(confirmations);
        last = line_of(r.out, reference);
        if (last.is_null()) last = r.out + r.err;
        return last.is_object() && last.value("settlement", "").starts_with(settlement);
      },
      60s);
  return last;
}

TEST(RealCheckout, InvoicesPaidByReferenceAreReportedPaidThenSettled) {
  quintaros::testing::TempDir work;
  const fs::path node_dir = work.path() / "node";
  DaemonProcess node(node_dir, {"--mine"});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  const std::string rpc = "127.0.0.1:" + std::to_string(node.rpc_port());

  // The merchant's wallet, its view key and a till holding it.
  WalletProgram merchant{work.path() / "merchant", rpc};
  const auto init = merchant.run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string merchant_address = field_of(init.out, "address........ ");
  const auto view = merchant.run({"export-view-key"});
  ASSERT_EQ(view.status, 0) << view.err;
  const fs::path key = work.path() / "view.key";
  quintaros::testing::write_file(key, view.out);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path till_dir = work.path() / "till";
  fs::create_directory(till_dir);
  fs::permissions(till_dir, fs::perms::owner_all);
  quintaros::testing::write_file(till_dir / ".quintaros-checkout-devnet", "devnet\n");
  const auto till = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"--network",       "devnet",     "--datadir", till_dir.string(),
                                    "--view-key-file", key.string(), "--rpc",     rpc};
    all.insert(all.end(), args.begin(), args.end());
    return quintaros::testing::run_program(std::string(QUINTAROS_BIN_DIR) + "/quintaros-till", all,
                                           {{"HOME", work.path().string()}, {"NO_COLOR", "1"}});
  };
  const auto till_address = till({"address"});
  ASSERT_EQ(till_address.status, 0) << till_address.err;
  EXPECT_EQ(lines_of(till_address.out).at(0), merchant_address);

  const auto till_invoice = till({"invoice", "--reference", "order-17", "--darks", "300000000"});
  ASSERT_EQ(till_invoice.status, 0) << till_invoice.err;
  const auto wallet_invoice = merchant.run({"invoice", "--reference", "order-18", "--darks", "200000000"});
  ASSERT_EQ(wallet_invoice.status, 0) << wallet_invoice.err;
  // A node without blocks yet is answered "Incomplete chain page" by the till.
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= 2; }, 60s)) << node.log();
  const auto waiting = till({"till", "--json", "--confirmations", "6"});
  ASSERT_EQ(waiting.status, 0) << waiting.err;
  EXPECT_EQ(line_of(waiting.out, "order-17")["settlement"], "not_paid") << waiting.out;

  // The customer is the miner, once its first coinbases have matured.
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= 13; }, 90s)) << node.log();
  WalletProgram customer{work.path() / "customer", rpc};
  fs::create_directories(customer.datadir);
  fs::copy_file(node_dir / "miner.seed", customer.datadir / "wallet.seed");
  fs::permissions(customer.datadir / "wallet.seed", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(customer.run({"sync"}).status, 0);
  const Report view_only = [&](const std::string& n) { return till({"till", "--json", "--confirmations", n}); };
  const Report own = [&](const std::string& n) { return merchant.run({"till", "--json", "--confirmations", n}); };
  struct Case {
    const char* amount;
    const char* reference;
    const Report* report;
  };
  for (const Case& c : {Case{"3", "order-17", &view_only}, Case{"2", "order-18", &own}}) {
    SCOPED_TRACE(c.reference);
    const auto sent = customer.run({"send", "--to", merchant_address, "--amount", c.amount, "--memo", c.reference});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    // Paid as soon as it is in a block (a threshold no chain here reaches keeps it
    // confirming), settled once six blocks deep.
    auto paid = wait_for(*c.report, "1000", c.reference, "confirming:");
    EXPECT_EQ(paid["invoice"], "Paid") << paid.dump();
    EXPECT_EQ(paid["received_darks"], std::stoull(c.amount) * 100'000'000) << paid.dump();
    auto settled = wait_for(*c.report, "6", c.reference, "confirmed");
    EXPECT_EQ(settled["invoice"], "Paid") << settled.dump();
    EXPECT_EQ(settled["settlement"], "confirmed") << settled.dump();
    ASSERT_EQ(customer.run({"sync"}).status, 0);
  }

  // The payee proves the output that paid order-18; the evidence tool checks it
  // against the block the node serves and that block's hash.
  const auto outputs = merchant.run({"outputs"});
  std::string commit;
  uint64_t height = 0;
  for (const auto& line : lines_of(outputs.out)) {
    if (line.find("memo: order-18") == std::string::npos) continue;
    const size_t at = line.find("height=") + 7;
    height = std::stoull(line.substr(at));
    const size_t prefix = line.find_first_not_of(' ', line.find(' ', at));
    commit = line.substr(prefix, 16);
  }
  ASSERT_EQ(commit.size(), 16u) << outputs.out;
  const auto proof = merchant.run({"prove-output", "--commit", commit});
  ASSERT_EQ(proof.status, 0) << proof.err;
  const fs::path receipt = work.path() / "receipt.json";
  quintaros::testing::write_file(receipt, proof.out);
  const auto page = node.call("get_blocks", {{"from", height}, {"limit", 1}});
  ASSERT_TRUE(page.is_array() && page.size() == 1) << page.dump().substr(0, 200);
  const fs::path block = work.path() / "block.json";
  quintaros::testing::write_file(block, page[0].dump());
  const auto headers = node.call("get_headers", {{"from", height}, {"limit", 2}});
  ASSERT_EQ(headers["headers"].size(), 2u) << headers.dump();
  const std::string tool = std::string(QUINTAROS_BIN_DIR) + "/quintaros-receipt-evidence";
  const auto checked = quintaros::testing::run_program(tool,
                                                       {"--receipt", receipt.string(), "--block", block.string(),
                                                        "--anchor", headers["headers"][0]["hash"].get<std::string>()},
                                                       {});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("opened amount ...... 200000000 darks\n"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("block height ....... " + std::to_string(height) + "\n"), std::string::npos)
      << checked.out;
  // The next block's hash is no anchor for this one.
  const auto other = quintaros::testing::run_program(tool,
                                                     {"--receipt", receipt.string(), "--block", block.string(),
                                                      "--anchor", headers["headers"][1]["hash"].get<std::string>()},
                                                     {});
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_EQ(node.stop(), 0);
}

}  // namespace
}  // namespace quintaros::wallet_app
