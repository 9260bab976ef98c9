// The wallet's lock, within one process: every change is a read-modify-write.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scripted_node.h"
#include "support/temp_dir.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {
namespace {

using types::NetworkId;

// Two runs with the wallet open at once: each change starts from the database as the
// other left it, so neither writes back an older copy over the other's lines.
TEST(WalletLock, ChangesStartFromWhatAnotherRunSaved) {
  quintaros::testing::TempDir tmp;
  auto a = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  auto b = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(b->add_invoice({"one", 5, "", 1, std::nullopt, std::nullopt}).has_value());
  ASSERT_TRUE(a->add_invoice({"two", 5, "", 1, std::nullopt, std::nullopt}).has_value());
  // The reference check, too, sees the other run's invoice.
  auto again = b->add_invoice({"two", 7, "", 1, std::nullopt, std::nullopt});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("This till already has an invoice with the reference two."));
  {
    auto held = b->lock();
    ASSERT_TRUE(held.has_value());
    HistoryEntry sent;
    sent.direction = Direction::Sent;
    sent.txid = std::string(64, 'a');
    sent.spent_commits = {Commitment{}};
    b->file().history.push_back(sent);
    ASSERT_TRUE(b->save().has_value());
  }
  // A scan by the other run keeps the sent line it never saw being made.
  testing::FakeChain chain;
  chain.add_block({});
  ASSERT_TRUE(a->scan_blocks_inner(chain.blocks()).has_value());
  auto saved = Wallet::open_at(tmp.path(), NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->file().invoices.size(), 2u);
  EXPECT_EQ(saved->file().invoices[0].reference, "one");
  EXPECT_EQ(saved->file().invoices[1].reference, "two");
  ASSERT_EQ(saved->file().history.size(), 1u);
  EXPECT_EQ(saved->file().history[0].txid, std::string(64, 'a'));
  EXPECT_EQ(saved->file().scanned_to, 0u);
  EXPECT_FALSE(saved->file().scanned_tip.empty());
}

}  // namespace
}  // namespace quintaros::wallet
