/*
 * Runs the wallet's block scan over chains made in memory and checks the outputs, history and
 * balance it leaves in the database. Two tests go beneath the scan: one calls scan_output on
 * crafted outputs, the other compares receive_all with different worker counts. Scans build on the
 * state left by earlier ones, so the tests about sends first scan a block that gives the wallet a
 * coin, then mark payments as pending, and then add the block that spends it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/commit.h"
#include "crypto/detail/wide_hash.h"
#include "crypto/hash.h"
#include "crypto/ristretto.h"
#include "crypto/stealth.h"
#include "support/scripted_node.h"
#include "types/json_writer.h"
#include "wallet/scan_parallel.h"
#include "wallet_fixture.h"

namespace quintaros::wallet {
namespace {

using testing::coinbase;
using testing::FakeChain;
using testing::pay;

// An output to `to` whose payload is `plain` sealed under the keys the receiver derives,
// with the real view tag and one-time key: the receive test gets past its first checks.
crypto::Output crafted(const crypto::Address& to, const types::Bytes& plain, const crypto::Commitment& commit) {
  // A fixed r makes the output the same on each run. The sender multiplies scan_public by r, the
  // receiver multiplies ephemeral_pk by the scan secret, and both arrive at the same point, from
  // which the shared secret is hashed.
  const crypto::Scalar r = crypto::Scalar::from_u64(123456789);
  crypto::Output out;
  out.ephemeral_pk = crypto::mul_base(r).encode();
  const auto dh = crypto::Point::decode(to.scan_public)->mul(r).encode();
  const auto shared = crypto::hash_multi("quintaros:stealth:shared:v2", {dh});
  // The one-time key is the spend key shifted by a scalar derived from the shared secret. The
  // labels here must match those scan_output uses, or the cases would be rejected before the check
  // they are named for.
  const auto ko = crypto::detail::wide_hash_scalar("quintaros:stealth:ko:v2", {shared});
  out.output_pk = (crypto::mul_base(ko) + *crypto::Point::decode(to.spend_public)).encode();
  out.view_tag = crypto::hash_multi("quintaros:stealth:viewtag:v3", {shared})[0];
  const auto key_digest = crypto::hash_multi("quintaros:stealth:aead:v2", {shared});
  const auto nonce_digest = crypto::hash_multi("quintaros:stealth:nonce:v2", {shared});
  crypto::aead::Nonce nonce;
  std::copy_n(nonce_digest.begin(), nonce.size(), nonce.begin());
  out.payload = crypto::aead::seal(crypto::aead::Key(key_digest), nonce, {}, plain);
  // The commitment is taken as given, not derived from plain, so a case can seal a value that the
  // commitment does not open to.
  out.commit = commit;
  return out;
}

// Lays out the value in bytes 0 to 7, little-endian, the blind in 8 to 39 and the memo from 40,
// with zeros after it. The default size leaves 64 bytes for the memo, which must not be longer.
// Sealing adds 16 bytes, so 104 becomes a payload of 120.
types::Bytes plaintext(uint64_t value, const crypto::Scalar& blind, std::string_view memo, size_t size = 104) {
  types::Bytes p(size, 0);
  const auto v = types::le64(value);
  std::copy(v.begin(), v.end(), p.begin());
  const auto b = blind.to_bytes();
  std::copy(b.begin(), b.end(), p.begin() + 8);
  std::copy(memo.begin(), memo.end(), p.begin() + 40);
  return p;
}

class ScanTest : public testing::WalletFixture {
 protected:
  // With from at 0 the run covers the chain from its start; a higher value makes it a window,
  // which does not undo earlier findings.
  Result<uint32_t> scan(FakeChain& chain, size_t from = 0) {
    return wallet().scan_blocks_inner(std::span<const consensus::Block>(chain.blocks()).subspan(from));
  }
};

TEST_F(ScanTest, ReceiveTestOnCraftedOutputs) {
  const auto me = wallet().address();
  const crypto::Scalar blind = crypto::Scalar::from_u64(77);
  const auto good_commit = crypto::Commitment::create(500, blind);
  std::string tea(3, 't');
  // The literal is split because \xffb would be read as one hex escape.
  types::Bytes invalid_utf8 = plaintext(500, blind, "a\xff" "b");
  types::Bytes bad_blind = plaintext(500, blind, "");
  // 32 bytes of 0xff lie above the group order, so they are no canonical scalar.
  std::fill(bad_blind.begin() + 8, bad_blind.begin() + 40, 0xff);
  // The view tag stays as computed, so that check passes and the comparison of the one-time key
  // has to reject the output.
  crypto::Output wrong_key = crafted(me, plaintext(500, blind, ""), good_commit);
  wrong_key.output_pk = crypto::mul_base(crypto::Scalar::from_u64(5)).encode();
  crypto::Output bad_point = crafted(me, plaintext(500, blind, ""), good_commit);
  bad_point.ephemeral_pk.fill(0xff);
  struct Case {
    std::string name;
    crypto::Output out;
    std::optional<std::string> memo;  // none: not owned
  };
  // The size cases seal 103 and 105 bytes, one below and one above the accepted length. In the
  // last case the payload claims 501 while the commitment was made for 500.
  const std::vector<Case> cases = {
      {"opens", crafted(me, plaintext(500, blind, tea), good_commit), tea},
      {"lossy memo", crafted(me, invalid_utf8, good_commit), "a\ufffdb"},
      {"tag matches, key differs", wrong_key, std::nullopt},
      {"ephemeral key no point", bad_point, std::nullopt},
      {"payload 119", crafted(me, plaintext(500, blind, "", 103), good_commit), std::nullopt},
      {"payload 121", crafted(me, plaintext(500, blind, "", 105), good_commit), std::nullopt},
      {"blind not canonical", crafted(me, bad_blind, good_commit), std::nullopt},
      {"commitment does not open", crafted(me, plaintext(501, blind, ""), good_commit), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = crypto::stealth::scan_output(wallet().keys().scan_secret(), me.spend_public, c.out);
    ASSERT_EQ(found.has_value(), c.memo.has_value());
    if (found) {
      EXPECT_EQ(found->memo, *c.memo);
      EXPECT_EQ(found->value, 500u);
    }
  }
}

TEST_F(ScanTest, FindsOutputsRecordsHistoryAndSavesThePosition) {
  crypto::Address stranger = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{9}).address();
  FakeChain chain;
  chain.add_block({coinbase(wallet().address(), 600)});
  chain.add_block({pay(stranger, 5), pay(wallet().address(), 70, "tea")});
  auto n = scan(chain);
  ASSERT_TRUE(n.has_value()) << n.error().report();
  EXPECT_EQ(*n, 2u);
  ASSERT_EQ(db().outputs.size(), 2u);
  EXPECT_TRUE(db().outputs[0].is_coinbase);
  EXPECT_EQ(db().outputs[1].memo, "tea");
  EXPECT_EQ(db().outputs[1].height, 1u);
  EXPECT_TRUE(owned_scalar(db().outputs[1].blind_hex).has_value());
  ASSERT_EQ(db().history.size(), 2u);
  EXPECT_EQ(db().history[0].direction, Direction::Received);  // higher block first
  EXPECT_EQ(db().history[0].txid, db().outputs[1].commit.to_hex());
  EXPECT_EQ(db().history[0].timestamp, chain.blocks()[1].header.timestamp_unix);
  EXPECT_EQ(db().history[1].direction, Direction::Mined);
  EXPECT_EQ(db().scanned_to, 1u);
  EXPECT_EQ(db().scanned_tip, chain.blocks()[1].hash().to_string());
  // The test makes no save call, so equality here means the scan stored its findings and position
  // itself.
  EXPECT_EQ(saved(), db());
  EXPECT_EQ(wallet().balance(), 670u);
  // The same run again finds nothing new and adds no line.
  EXPECT_EQ(scan(chain), 0u);
  EXPECT_EQ(db().history.size(), 2u);
}

// A customer's payment mined in the block that also holds the merchant's own send is a
// payment, not change: only the outputs of the wallet's own pending send are change.
TEST_F(ScanTest, OnlyTheOwnSendsOutputsCountAsChange) {
  FakeChain chain;
  chain.add_block({coinbase(wallet().address(), 600'000'000)});
  ASSERT_TRUE(scan(chain).has_value());
  crypto::Address stranger = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{9}).address();
  auto tx = wallet().create_payment(stranger, 100, 1000, {});
  ASSERT_TRUE(tx.has_value()) << tx.error().report();
  ASSERT_TRUE(wallet().mark_pending_spend(*tx, 42, 0, "").has_value());
  // The wallet's one coin is held by the pending send, and the change does not count before it is
  // mined.
  EXPECT_EQ(wallet().balance(), 0u);

  std::vector<crypto::Output> outs = tx->outputs;
  outs.push_back(pay(wallet().address(), 555, "invoice 7"));
  chain.add_block(outs, {tx->inputs[0].commit});
  auto n = scan(chain);
  ASSERT_TRUE(n.has_value()) << n.error().report();
  EXPECT_EQ(*n, 2u);  // the change and the customer's payment
  const auto sent = std::find_if(db().history.begin(), db().history.end(),
                                 [](const HistoryEntry& h) { return h.direction == Direction::Sent; });
  ASSERT_NE(sent, db().history.end());
  EXPECT_EQ(sent->height, 1u);
  EXPECT_EQ(sent->timestamp, chain.blocks()[1].header.timestamp_unix);
  // The change joins the owned outputs but gets no received line, which leaves the customer's
  // payment as the one counted.
  const auto received = std::count_if(db().history.begin(), db().history.end(),
                                      [](const HistoryEntry& h) { return h.direction == Direction::Received; });
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(std::any_of(db().history.begin(), db().history.end(),
                          [](const HistoryEntry& h) { return h.memo == "invoice 7" && h.amount == 555; }));
  // The change is 599,998,900, and the customer's 555 brings the balance to 599,999,455.
  EXPECT_EQ(wallet().balance(), 600'000'000u - 100 - 1000 + 555);
}

TEST_F(ScanTest, PendingSendsSettleMinedOrConflicted) {
  FakeChain chain;
  chain.add_block({coinbase(wallet().address(), 600'000'000)});
  ASSERT_TRUE(scan(chain).has_value());
  crypto::Address stranger = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{9}).address();
  // Both payments spend the same single coin. create_payment holds nothing by itself, so the
  // second can be built as long as neither has been marked.
  auto first = wallet().create_payment(stranger, 100, 1000, {});
  auto second = wallet().create_payment(stranger, 200, 1000, {});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(wallet().mark_pending_spend(*second, 1, 0, "").has_value());
  ASSERT_TRUE(wallet().mark_pending_spend(*first, 2, 0, "").has_value());
  // A line without raw and one with nothing spent.
  HistoryEntry no_raw;
  no_raw.direction = Direction::Sent;
  no_raw.txid = "noraw";
  // This line names the spent coin but stores no transaction whose outputs could be compared, so
  // seeing the coin spent in a block is enough to count it as mined.
  no_raw.spent_commits = first->inputs.size() ? std::vector<Commitment>{first->inputs[0].commit} : std::vector<Commitment>{};
  HistoryEntry empty;
  empty.direction = Direction::Sent;
  empty.txid = "empty";
  db().history.push_back(no_raw);
  db().history.push_back(empty);

  chain.add_block(first->outputs, {first->inputs[0].commit});  // only the first's outputs
  ASSERT_TRUE(scan(chain).has_value());
  auto line = [&](const std::string& txid) {
    return *std::find_if(db().history.begin(), db().history.end(), [&](const HistoryEntry& h) { return h.txid == txid; });
  };
  // The block holds the first payment's outputs, so that line takes height 1. The second's coin
  // was spent there without its outputs, so it fails and gets no height. The empty line spends
  // nothing, so the block does not settle it.
  EXPECT_EQ(line(first->txid().to_string()).height, 1u);
  EXPECT_TRUE(line(second->txid().to_string()).failed);
  EXPECT_FALSE(line(second->txid().to_string()).height);
  EXPECT_EQ(line("noraw").height, 1u);
  EXPECT_FALSE(line("empty").height);
  EXPECT_FALSE(line("empty").failed);
  // History: pending lines first, then by height from the top.
  EXPECT_FALSE(db().history.front().height);
}

TEST_F(ScanTest, FullRunUndoesWhatLeftTheChainAndAWindowDoesNot) {
  FakeChain chain;
  chain.add_block({coinbase(wallet().address(), 600)});
  chain.add_block({pay(wallet().address(), 70)});
  // Copied now because truncate later removes the block it comes from.
  const Commitment gone = chain.blocks()[1].body.outputs[0].commit;
  chain.add_block({}, {chain.blocks()[0].body.outputs[0].commit});
  ASSERT_TRUE(scan(chain).has_value());
  EXPECT_TRUE(db().outputs[0].spent);
  EXPECT_EQ(db().outputs.size(), 2u);

  // Another branch from height 1: the payment and the spend are gone.
  chain.truncate(1);
  chain.add_block({});
  chain.add_block({});
  ASSERT_TRUE(scan(chain, 1).has_value());  // a window: changes neither
  EXPECT_EQ(db().outputs.size(), 2u);
  EXPECT_TRUE(db().outputs[0].spent);
  // Starting from height 0, the run finds the payment of 70 in no block and no block spending the
  // coinbase. The output goes together with its history line, and the coinbase becomes unspent
  // again.
  ASSERT_TRUE(scan(chain).has_value());  // the whole history
  ASSERT_EQ(db().outputs.size(), 1u);
  EXPECT_FALSE(db().outputs[0].spent);
  EXPECT_TRUE(std::none_of(db().history.begin(), db().history.end(),
                           [&](const HistoryEntry& h) { return h.txid == gone.to_hex(); }));
  EXPECT_EQ(wallet().balance(), 600u);
}

TEST_F(ScanTest, ParallelReceiveTestGivesTheSameFindings) {
  crypto::Address stranger = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{9}).address();
  FakeChain chain;
  std::vector<crypto::Output> outs;
  // Outputs 7, 57 and 107 go to the wallet, spread out so that the hits do not lie side by side.
  // 57 is then listed as known.
  for (int i = 0; i < 150; ++i) outs.push_back(i % 50 == 7 ? pay(wallet().address(), i) : pay(stranger, i));
  chain.add_block(outs);
  std::set<Commitment> known = {outs[57].commit};
  const auto one = receive_all(wallet().keys(), chain.blocks(), known, 1);
  const auto many = receive_all(wallet().keys(), chain.blocks(), known, 8);
  ASSERT_EQ(one.size(), 150u);
  ASSERT_EQ(many.size(), 150u);
  // There is one entry per output, in chain order, and 57 stays empty because it is known. A
  // finding must sit at the same index with one worker as with eight.
  for (size_t i = 0; i < one.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(one[i].has_value(), i == 7 || i == 107);
    EXPECT_EQ(many[i].has_value(), one[i].has_value());
    if (one[i] && many[i]) {
      EXPECT_EQ(one[i]->value, many[i]->value);
    }
  }
}

}  // namespace
}  // namespace quintaros::wallet
