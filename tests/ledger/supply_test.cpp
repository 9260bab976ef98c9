/*
 * Checks the supply equation, the accumulator of kernel sums and the fingerprint of a ledger
 * state. Points are small multiples of one base point, so an expected sum can be worked out with
 * plain integers. The fingerprint of an empty state is compared with a hash written out part by
 * part, then shown to move when a single field of a filled state changes.
 */
#include "ledger/supply.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/hash.h"
#include "crypto/scalar.h"
#include "ledger/ledger_state.h"
#include "ledger/state_fingerprint.h"

namespace quintaros::ledger::utxo {
namespace {

using crypto::Point;
using crypto::Scalar;

Point times_b(uint64_t v) { return crypto::mul_base(Scalar::from_u64(v)); }

// The sum of the set must equal the kernel sum plus (minted - burned) times the base point: 30 + 5
// on the left matches 5 + (100 - 70) on the right.
TEST(SupplyEquation, OrderOfRefusals) {
  const types::Bytes32 identity{};
  types::Bytes32 bad;
  bad.fill(0xff);
  const types::Bytes32 k5 = times_b(5).encode();
  struct Case {
    std::string name;
    Point sum;
    types::Bytes32 kernel_sum;
    uint64_t minted, burned;
    std::optional<SupplyError> expected;
  };
  // Burned 20 against minted 10 counts as a net of zero instead of wrapping, so 5 equals 5. One
  // dark over the cap still balances and fails on the cap alone; with a sum of 1 both rules are
  // broken and the violation is the one reported.
  const std::vector<Case> cases = {
      {"empty ledger", Point(), identity, 0, 0, std::nullopt},
      {"minted less burned", times_b(30) + times_b(5), k5, 100, 70, std::nullopt},
      {"burned above minted counts as zero", times_b(5), k5, 10, 20, std::nullopt},
      {"exactly the cap", times_b(kSupplyCapDarks), identity, kSupplyCapDarks, 0, std::nullopt},
      {"one dark over the cap", times_b(kSupplyCapDarks + 1), identity, kSupplyCapDarks + 1, 0, SupplyError::CapExceeded},
      {"violation hides the cap", times_b(1), identity, kSupplyCapDarks + 1, 0, SupplyError::InvariantViolated},
      {"coins from nothing", times_b(31), identity, 30, 0, SupplyError::InvariantViolated},
      {"kernel sum malformed", Point(), bad, 0, 0, SupplyError::MalformedKernelSum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = supply_equation_holds(c.sum, c.kernel_sum, c.minted, c.burned);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.expected);
  }
  UtxoSet set;
  // Inserting does not refuse a commitment that fails to decode; the error comes out when the
  // invariant is verified.
  set.insert(bad, UtxoEntry{});
  EXPECT_EQ(verify_supply_invariant(set, identity, 0, 0).error(), SupplyError::MalformedUtxoCommitment);
  EXPECT_EQ(to_string(SupplyError::InvariantViolated),
            "SUPPLY INVARIANT VIOLATED \xE2\x80\x94 coins exist that were never minted");
}

TEST(KernelAccumulator, AddAndOffsets) {
  KernelAccumulator acc;
  ASSERT_TRUE(acc.add(times_b(2).encode()));
  ASSERT_TRUE(acc.add(times_b(3).encode()));
  EXPECT_EQ(acc.kernel_sum, times_b(5).encode());
  EXPECT_EQ(acc.kernel_count, 2u);

  // A refused add must leave both the sum and the count as they were, hence the comparison of the
  // whole struct.
  const KernelAccumulator before = acc;
  types::Bytes32 bad;
  bad.fill(0xff);
  EXPECT_FALSE(acc.add(bad));
  EXPECT_EQ(acc, before);
  EXPECT_TRUE(acc.add_offset(Point::identity()));
  EXPECT_EQ(acc, before);
  EXPECT_TRUE(acc.add_offset(times_b(4)));
  EXPECT_EQ(acc.kernel_sum, times_b(9).encode());
  EXPECT_EQ(acc.kernel_count, 2u);

  // Here the stored sum itself does not decode, so valid operands fail too.
  KernelAccumulator broken{bad, 0};
  EXPECT_FALSE(broken.add(times_b(1).encode()));
  EXPECT_FALSE(broken.add_offset(times_b(1)));
}

TEST(StateFingerprint, LayoutAndSensitivity) {
  const auto fp = [](const LedgerState& L) { return state_fingerprint::state_fingerprint(L); };
  LedgerState empty = LedgerState::for_network(types::NetworkId::Devnet);
  const types::Bytes32 zero{};
  const auto list = crypto::hash_multi("quintaros:local-chainstate-utxos:v1", std::span<const std::span<const uint8_t>>{});
  // The order of the parts is fixed, and integers enter as eight little-endian bytes.
  const auto expected = crypto::hash_multi("quintaros:local-chainstate-fingerprint:v1",
                                           {types::le64(0), zero, list, zero, types::le64(0), types::le64(0), types::le64(0), types::le64(0), types::le64(10)});
  EXPECT_EQ(fp(empty), types::Hash256(expected));

  LedgerState base = empty;
  base.utxos.insert(times_b(7).encode(), UtxoEntry{times_b(8).encode(), 3, true});
  const auto f0 = fp(base);
  const std::vector<std::pair<std::string, std::function<void(LedgerState&)>>> changes = {
      {"height", [](auto& L) { L.height++; }},
      {"entry", [](auto& L) { L.utxos.insert(times_b(9).encode(), UtxoEntry{}); }},
      {"kernel sum", [](auto& L) { L.kernel_acc.kernel_sum = times_b(1).encode(); }},
      {"kernel count", [](auto& L) { L.kernel_acc.kernel_count++; }},
      {"minted", [](auto& L) { L.minted++; }},
      {"burned", [](auto& L) { L.burned++; }},
      {"tx count", [](auto& L) { L.tx_count++; }},
      {"maturity", [](auto& L) { L.coinbase_maturity++; }},
      {"coinbase flag", [](auto& L) {
         auto e = *L.utxos.remove(times_b(7).encode());
         e.is_coinbase = false;
         L.utxos.insert(times_b(7).encode(), e);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // A fresh copy for each row keeps the changes from piling up.
    LedgerState L = base;
    change(L);
    EXPECT_NE(fp(L), f0);
  }
  LedgerState v3 = base;
  // The leaf version of the set is left out of the fingerprint.
  v3.utxos.set_leaf_v2(true);
  EXPECT_EQ(fp(v3), f0);
}

}  // namespace
}  // namespace quintaros::ledger::utxo
