#include "consensus/chain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.h"
#include "consensus/difficulty.h"
#include "consensus/genesis.h"
#include "crypto/scalar.h"

namespace quintaros::consensus {
namespace {

using namespace quintaros::consensus::test_support;
using types::NetworkId;

const Wallet& miner() {
  static const Wallet w = Wallet::from_byte(1);
  return w;
}
const Wallet& payee() {
  static const Wallet w = Wallet::from_byte(2);
  return w;
}

// Heights 0..40 on devnet: past both forks (20, 40). Block 12 carries a plain spend of
// the height-0 coinbase, block 25 a bound spend of the height-1 coinbase.
const Chain& base_chain() {
  static const Chain chain = [] {
    Chain c = *Chain::new_fair(NetworkId::Devnet);
    extend_to(c, miner().address, 12);
    auto coins = owned_outputs(c, miner());
    auto tx = spend(miner(), coins.at(0), payee().address, 100'000'000, 500'000, false, NetworkId::Devnet);
    EXPECT_TRUE(c.apply_block_inner(mine_next(c, miner().address, {tx}), time_at(12), std::nullopt));
    extend_to(c, miner().address, 25);
    coins = owned_outputs(c, miner());
    auto bound = spend(miner(), coins.at(0), payee().address, 50'000'000, 500'000, true, NetworkId::Devnet);
    EXPECT_TRUE(c.apply_block_inner(mine_next(c, miner().address, {bound}), time_at(25), std::nullopt));
    extend_to(c, miner().address, 41);
    return c;
  }();
  return chain;
}

// The base chain taken back so that its next block is at `next`.
Chain at_next_height(uint64_t next) {
  auto trial = base_chain().prepare_suffix_trial(next - 1);
  EXPECT_TRUE(trial.has_value());
  return std::move(trial->trial);
}

std::string apply_error(Chain& chain, Block block, uint64_t now, std::optional<PowVerdict> v = std::nullopt) {
  auto r = chain.apply_block_inner(std::move(block), now, v);
  return r ? "" : r.error().to_string();
}

TEST(Chain, FreshChainIsEmptyAndLinksToGenesis) {
  for (NetworkId n : types::kAllNetworks) {
    SCOPED_TRACE(types::name(n));
    auto c = Chain::new_fair(n);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->tip_hash(), genesis_hash(genesis_config(n)));
    EXPECT_EQ(c->tip_height(), std::nullopt);
    EXPECT_EQ(c->next_height(), 0u);
    EXPECT_EQ(c->block_count(), 0u);
    EXPECT_EQ(c->tip_time(), 0u);
    EXPECT_EQ(c->next_difficulty(), params_for(n).initial_difficulty);
    EXPECT_FALSE(c->hash_at(0).has_value());
    EXPECT_TRUE(c->blocks_from(0, 10).empty());
    EXPECT_TRUE(c->verify_supply().has_value());
  }
}

TEST(Chain, FiguresOfAMinedChain) {
  const Chain& c = base_chain();
  EXPECT_EQ(c.block_count(), 41u);
  EXPECT_EQ(c.tip_height(), 40u);
  EXPECT_EQ(c.headers().front().prev_hash, c.genesis_hash());
  EXPECT_EQ(c.hash_at(7), c.blocks()[7].hash());
  EXPECT_EQ(c.total_work(), u128(41) * 60);
  EXPECT_EQ(c.ledger().minted, 41 * subsidy(0));
  EXPECT_EQ(c.ledger().burned, 1'000'000u);  // both fees, burned while there is a subsidy
  EXPECT_TRUE(c.verify_supply().has_value());
  struct Case {
    uint64_t start, count;
    size_t size;
  };
  for (const Case& k : {Case{0, 0, 0}, Case{0, 5, 5}, Case{38, 10, 3}, Case{41, 1, 0}, Case{40, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << k.start << "+" << k.count);
    auto got = c.blocks_from(k.start, k.count);
    ASSERT_EQ(got.size(), k.size);
    if (!got.empty()) {
      EXPECT_EQ(got.front().header.height, k.start);
    }
  }
  EXPECT_FALSE(c.blocks()[12].body.inputs.front().input_key.has_value());  // below the fork
  EXPECT_TRUE(c.blocks()[25].body.inputs.front().input_key.has_value());
}

// Each row breaks one thing in the valid block 12 (a plain spend) and names the check
// that must refuse it; the order of the rows is the order of the checks.
TEST(ApplyBlock, ChecksRunInOrderAndLeaveTheChainUnchanged) {
  const Block good = base_chain().blocks()[12];
  const uint64_t now = time_at(12);
  Chain chain = at_next_height(12);
  const auto mtp = *chain.median_time_past();
  struct Case {
    const char* name;
    std::function<void(Block&)> mutate;
    bool remine;  // the break lies past the proof-of-work check
    std::string message;
  };
  const std::vector<Case> cases = {
      {"version", [](Block& b) { b.header.version = 7; }, false, "protocol version 7, expected 8"},
      {"no outputs", [](Block& b) { b.body.outputs.clear(); }, false, "invalid transaction count"},
      {"no kernels", [](Block& b) { b.body.kernels.clear(); }, false, "invalid transaction count"},
      {"4097 inputs", [](Block& b) { b.body.inputs.assign(4097, b.body.inputs[0]); }, false,
       "ledger: block exceeds aggregate size limits"},
      {"height", [](Block& b) { b.header.height = 13; }, false, "unexpected height"},
      {"prev hash", [](Block& b) { b.header.prev_hash.bytes[0] ^= 1; }, false,
       "previous hash does not link to our tip"},
      {"future", [&](Block& b) { b.header.timestamp_unix = now + 121; }, false, "timestamp too far in the future"},
      {"at median time past", [&](Block& b) { b.header.timestamp_unix = mtp; }, false,
       "timestamp not after median time past"},
      {"difficulty", [](Block& b) { b.header.difficulty = 61; }, false, "difficulty 61, expected 60"},
      {"proof of work",
       [](Block& b) {
         do ++b.header.nonce;
         while (b.pow_is_valid(pow_params(NetworkId::Devnet)));
       },
       false, "insufficient proof of work"},
      {"reward", [](Block& b) { b.header.reward_darks += 1; }, true, "block reward does not match the emission schedule"},
      {"body root", [](Block& b) { b.header.body_root.bytes[3] ^= 1; }, true, "transaction root mismatch"},
      {"ledger rule",
       [](Block& b) {
         std::swap(b.body.outputs.front(), b.body.outputs.back());
         b.header.body_root = b.body.hash();
       },
       true, "ledger: block body is not in canonical order"},
      {"utxo root", [](Block& b) { b.header.utxo_root[0] ^= 1; }, true, "UTXO root mismatch"},
      {"kernel sum", [](Block& b) { b.header.kernel_sum[0] ^= 1; }, true, "kernel sum mismatch"},
      {"two faults: version before height",
       [](Block& b) {
         b.header.height = 99;
         b.header.version = 9;
       },
       false, "protocol version 9, expected 8"},
      {"two faults: utxo root before kernel sum",
       [](Block& b) {
         b.header.utxo_root[1] ^= 1;
         b.header.kernel_sum[1] ^= 1;
       },
       true, "UTXO root mismatch"},
  };
  const Chain before = chain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = good;
    c.mutate(b);
    if (c.remine) solve(b.header);
    EXPECT_EQ(apply_error(chain, b, now), c.message);
    EXPECT_EQ(chain.tip_hash(), before.tip_hash());
    EXPECT_EQ(chain.total_work(), before.total_work());
    EXPECT_EQ(chain.headers().size(), before.headers().size());
    EXPECT_EQ(chain.ledger().utxos.size(), before.ledger().utxos.size());
    EXPECT_EQ(chain.ledger().utxo_root(), before.ledger().utxo_root());
  }
  EXPECT_EQ(apply_error(chain, good, now), "");
  EXPECT_EQ(chain.tip_hash(), good.hash());
}

TEST(ApplyBlock, CachedVerdictIsTrustedOnlyForItsBlock) {
  const Block good = base_chain().blocks()[12];
  const uint64_t now = time_at(12);
  const auto devnet = pow_params(NetworkId::Devnet);
  PowVerdict invalid{good.hash(), devnet, PowVerdict::Verdict::Invalid};
  struct Case {
    const char* name;
    PowVerdict verdict;
    std::string message;
  };
  PowVerdict other_block = invalid;
  other_block.block_hash.bytes[0] ^= 1;
  PowVerdict other_params = invalid;
  other_params.params = pow_params(NetworkId::Testnet);
  PowVerdict unknown = invalid;
  unknown.verdict = PowVerdict::Verdict::Unknown;
  const std::vector<Case> cases = {
      {"invalid verdict for this block", invalid, "insufficient proof of work"},
      {"verdict for another block: checked afresh", other_block, ""},
      {"verdict under other parameters: checked afresh", other_params, ""},
      {"unknown: checked afresh", unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = at_next_height(12);
    EXPECT_EQ(apply_error(chain, good, now, c.verdict), c.message);
  }
}

// Binding fields below the fork are dropped before anything else (the stored block is
// the stripped one); from the fork they count. Limits tighten at the version-3 fork.
TEST(ApplyBlock, ForksAndLimitsAtDevnetHeights) {
  auto add_binding = [](Block& b) {
    types::Bytes32 off{};
    off[0] = 1;
    b.body.stealth_offset = off;
  };
  auto many_outputs = [](Block& b) { b.body.outputs.assign(601, b.body.outputs[0]); };
  auto long_payload = [](Block& b) { b.body.outputs[0].payload.assign(257, 0); };
  struct Case {
    const char* name;
    uint64_t height;
    std::function<void(Block&)> mutate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"binding field at 19 is stripped", 19, add_binding, ""},
      {"binding field at 20 enters the body root", 20, add_binding, "transaction root mismatch"},
      {"601 outputs at 39 pass the limits", 39, many_outputs, "transaction root mismatch"},
      {"601 outputs at 40 do not", 40, many_outputs, "ledger: block exceeds aggregate size limits"},
      {"257-byte payload at 39 passes the limits", 39, long_payload, "transaction root mismatch"},
      {"257-byte payload at 40 does not", 40, long_payload, "ledger: block exceeds aggregate size limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = at_next_height(c.height);
    Block b = base_chain().blocks()[c.height];
    c.mutate(b);
    EXPECT_EQ(apply_error(chain, b, time_at(c.height)), c.message);
    if (c.message.empty()) {
      EXPECT_FALSE(chain.blocks().back().body.stealth_offset.has_value());
      EXPECT_EQ(chain.blocks().back().hash(), base_chain().blocks()[c.height].hash());
    }
  }
}

TEST(ApplyBlock, UtxoLeavesSwitchToVersion3AtTheFork) {
  // A header committing to the version-2 root is refused from height 40.
  for (uint64_t h : {39u, 40u}) {
    SCOPED_TRACE(h);
    Chain chain = at_next_height(h);
    Block b = base_chain().blocks()[h];
    ledger::LedgerState after = chain.ledger();
    ASSERT_TRUE(after.apply_block(b.body, h, subsidy(h), types::as_bytes(params_for(NetworkId::Devnet).network_tag)));
    b.header.utxo_root = after.utxos.root_with(false).bytes;
    solve(b.header);
    EXPECT_EQ(apply_error(chain, b, time_at(h)), h < 40 ? "" : "UTXO root mismatch");
  }
}

TEST(ApplyBlock, PinnedHeightsAndAssumeValid) {
  const Chain& base = base_chain();
  types::Hash256 wrong = *base.hash_at(12);
  wrong.bytes[0] ^= 0xff;
  Chain pinned = *Chain::new_fair(NetworkId::Devnet, {{5, *base.hash_at(5)}, {12, wrong}});
  auto first = base.blocks_from(0, 12);
  ASSERT_EQ(pinned.try_ingest_blocks_prechecked(first, {}, time_at(12)).value(), 12u);
  EXPECT_EQ(apply_error(pinned, base.blocks()[12], time_at(12)),
            fmt::format("block 12 is {} but this build is pinned to {} \u2014 that is a different chain, not a longer one",
                        base.hash_at(12)->to_string(), wrong.to_string()));

  // Block 12 with a broken sender signature: refused by the full rules, applied without
  // proofs under assume-valid when a pin at or above it vouches for the chain.
  Block forged = base.blocks()[12];
  forged.body.outputs[0].sender_sig.s[0] ^= 1;
  forged.header.body_root = forged.body.hash();
  solve(forged.header);
  for (bool assume : {false, true}) {
    SCOPED_TRACE(assume);
    Chain c = *Chain::new_fair(NetworkId::Devnet, {{12, forged.hash()}});
    c.set_assume_valid(assume);
    ASSERT_EQ(c.try_ingest_blocks_prechecked(first, {}, time_at(12)).value(), 12u);
    EXPECT_EQ(apply_error(c, forged, time_at(12)), assume ? "" : "ledger: invalid output sender signature");
  }
}

TEST(Chain, IngestStopsQuietlyAtABlockThatDoesNotContinue) {
  const Chain& base = base_chain();
  auto blocks = base.blocks_from(0, 6);
  struct Case {
    const char* name;
    std::function<void(std::vector<Block>&)> mutate;
    std::optional<size_t> applied;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all", [](auto&) {}, 6, ""},
      {"gap after three", [](auto& v) { v.erase(v.begin() + 3); }, 3, ""},
      {"first does not continue", [](auto& v) { v.erase(v.begin()); }, 0, ""},
      {"first invalid", [](auto& v) { v[0].header.version = 1; }, std::nullopt, "protocol version 1, expected 8"},
      {"later invalid", [](auto& v) { v[4].header.difficulty = 7; }, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = *Chain::new_fair(NetworkId::Devnet);
    auto v = blocks;
    c.mutate(v);
    auto verdicts = precheck_pow(v, pow_params(NetworkId::Devnet), 4);
    auto r = chain.try_ingest_blocks_prechecked(v, verdicts, time_at(10));
    if (c.applied) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.applied);
      EXPECT_EQ(chain.block_count(), *c.applied);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// A run checked ahead of the apply (no lock) stops at a block whose body crypto fails,
// keeping the blocks before it, and that block, first of a run, gets the error the full
// rules give it. Block 25's input spends a coinbase of the run itself (from 0) or one the
// ledger held when the run was checked (from 20).
TEST(Chain, ARunCheckedAheadStopsAtABadBodyWithItsError) {
  const Chain& base = base_chain();
  struct Case {
    const char* name;
    std::function<void(ledger::aggregate::BlockBody&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"range proof", [](auto& b) { b.outputs[1].range_proof.bytes[100] ^= 1; }, "ledger: invalid range proof"},
      {"sender signature", [](auto& b) { b.outputs[1].sender_sig.s[0] ^= 1; },
       "ledger: invalid output sender signature"},
      {"kernel signature", [](auto& b) { b.kernels[1].excess_sig.s[0] ^= 1; }, "ledger: invalid kernel signature"},
      {"input signature", [](auto& b) { b.inputs[0].sig.s[0] ^= 1; }, "ledger: invalid input signature"},
      {"input key signature", [](auto& b) { b.inputs[0].key_sig->s[0] ^= 1; }, "ledger: invalid input key signature"},
  };
  constexpr uint64_t kBad = 25, kEnd = 30;
  ASSERT_EQ(base.blocks()[kBad].body.inputs.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block bad = base.blocks()[kBad];
    c.damage(bad.body);
    bad.header.body_root = bad.body.hash();
    solve(bad.header);
    {
      Chain today = at_next_height(kBad);
      EXPECT_EQ(apply_error(today, bad, time_at(kEnd)), c.error);
    }
    for (uint64_t from : {uint64_t{0}, uint64_t{20}}) {
      SCOPED_TRACE(from);
      Chain chain = from == 0 ? *Chain::new_fair(NetworkId::Devnet) : at_next_height(from);
      auto run = base.blocks_from(from, kEnd - from);
      run[kBad - from] = bad;
      RunVerdicts verdicts = check_run(run, run_inputs(chain, run), 4);
      auto applied = chain.try_ingest_blocks_checked(run, std::move(verdicts), time_at(kEnd));
      ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
      EXPECT_EQ(*applied, kBad - from);
      EXPECT_EQ(chain.tip_hash(), *base.hash_at(kBad - 1));
      EXPECT_EQ(chain.ledger(), at_next_height(kBad).ledger());

      std::vector<Block> rest(run.begin() + static_cast<std::ptrdiff_t>(kBad - from), run.end());
      RunVerdicts again = check_run(rest, run_inputs(chain, rest), 4);
      auto refused = chain.try_ingest_blocks_checked(rest, std::move(again), time_at(kEnd));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().to_string(), c.error);
      EXPECT_EQ(chain.tip_hash(), *base.hash_at(kBad - 1));
    }
  }
}

TEST(Chain, StoredAndForeignReplaysRebuildTheSameState) {
  const Chain& base = base_chain();
  const auto all = base.blocks_from(0, 100);
  Chain stored = *Chain::new_fair(NetworkId::Devnet);
  for (const Block& b : all) ASSERT_TRUE(stored.apply_stored_block(b));
  EXPECT_EQ(stored.tip_hash(), base.tip_hash());
  EXPECT_EQ(stored.ledger(), base.ledger());

  Chain foreign = *Chain::new_fair(NetworkId::Devnet);
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto done = foreign.replay_foreign_blocks(all, time_at(41), [&](uint64_t d, uint64_t t) {
    seen.push_back({d, t});
    return true;
  }, 4);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(foreign.ledger(), base.ledger());
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{41, 41}}));

  // A report answered "stop" ends the replay there and says so.
  Chain stopped = *Chain::new_fair(NetworkId::Devnet);
  auto asked = stopped.replay_foreign_blocks(all, time_at(41), [](uint64_t, uint64_t) { return false; }, 4);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);

  // A changed reward moves the proof-of-work preimage; keep stepping the nonce until the
  // block misses its difficulty, so the replay must stop at the proof and not later.
  auto broken = all;
  broken[7].header.reward_darks = 1;
  while (broken[7].pow_is_valid(pow_params(NetworkId::Devnet))) ++broken[7].header.nonce;
  Chain bad = *Chain::new_fair(NetworkId::Devnet);
  auto r = bad.replay_foreign_blocks(broken, time_at(41), nullptr, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "block at height 7 failed verification: insufficient proof of work");
  EXPECT_EQ(r.error(), ConsensusError::replay(7, ConsensusError::insufficient_pow()));
  ASSERT_TRUE(r.error().inner.has_value());
  EXPECT_EQ(r.error().inner->kind, ConsensusError::Kind::InsufficientPow);
}

// A block of a run whose body is spoiled (and re-mined, so that only the body's checks can
// fail), with the ledger error a replay must name at it.
struct SpoiledBody {
  std::string name;
  size_t at;  // in the run
  std::function<void(ledger::BlockBody&)> spoil;
  std::string expected;
};

void bump(crypto::SchnorrSig& sig) { sig.s = (*crypto::Scalar::from_canonical(sig.s) + crypto::Scalar::one()).to_bytes(); }

// Each row's run, replayed on each thread count, stops at the spoiled block with its error.
void expect_replays_stop_at(const std::vector<Block>& all, const std::vector<SpoiledBody>& rows,
                            std::initializer_list<size_t> thread_counts, uint64_t now) {
  for (const SpoiledBody& row : rows) {
    SCOPED_TRACE(row.name);
    auto broken = all;
    Block& b = broken[row.at];
    row.spoil(b.body);
    b.header.body_root = b.body.hash();
    while (!b.pow_is_valid(pow_params(NetworkId::Devnet))) ++b.header.nonce;
    const uint64_t h = b.header.height;
    for (size_t threads : thread_counts) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      Chain chain = *Chain::new_fair(NetworkId::Devnet);
      auto r = chain.replay_foreign_blocks(broken, now, nullptr, threads);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), fmt::format("block at height {} failed verification: ledger: {}", h, row.expected));
      EXPECT_EQ(chain.block_count(), h);
    }
  }
}

// The bodies' signatures and proofs checked ahead on workers: the same first failure,
// with the same message, as on one thread.
TEST(Chain, ForeignReplayReportsTheSameCryptographicFailureOnAnyThreadCount) {
  const auto all = base_chain().blocks_from(0, 100);
  size_t spend = 0;  // the block of the bound spend: two kernels, inputs, binding fields
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].body.kernels.size() > 1 && all[i].body.inputs.front().key_sig) spend = i;
  }
  ASSERT_GT(spend, 0u);
  expect_replays_stop_at(
      all,
      {
          {"kernel signature", spend, [](ledger::BlockBody& b) { bump(b.kernels.back().excess_sig); },
           "invalid kernel signature"},
          {"range proof", spend, [](ledger::BlockBody& b) { b.outputs.back().range_proof.bytes[140] ^= 1; },
           "invalid range proof"},
          {"input signature", spend, [](ledger::BlockBody& b) { bump(b.inputs.front().sig); }, "invalid input signature"},
          {"stealth signature", spend, [](ledger::BlockBody& b) { bump(*b.kernels.front().stealth_sig); },
           "binding: missing or invalid stealth excess"},
      },
      {1, 4}, time_at(41));
}

// Past the first page of a replay: the base chain mined on to height 133, a bound spend
// in each block from 122, so spends sit on both sides of the boundary after block 128.
const Chain& long_chain() {
  static const Chain chain = [] {
    Chain c = base_chain();
    extend_to(c, miner().address, 122);
    while (c.next_height() < 134) {
      auto coins = owned_outputs(c, miner());
      auto tx = spend(miner(), coins.at(0), payee().address, 10'000'000, 500'000, true, NetworkId::Devnet);
      const uint64_t at = c.next_height();
      EXPECT_TRUE(c.apply_block_inner(mine_next(c, miner().address, {tx}), time_at(at), std::nullopt));
    }
    return c;
  }();
  return chain;
}

// One pipeline runs over the pages: 1 and 8 threads give the same ledger, the same
// reports after each page, the same stop after a page and the same first failure on
// either side of a page boundary.
TEST(Chain, ForeignReplayAcrossPagesIsTheSameOnAnyThreadCount) {
  const auto all = long_chain().blocks_from(0, 200);
  ASSERT_EQ(all.size(), 134u);
  const size_t threads_list[] = {1, 8};
  for (size_t threads : threads_list) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    Chain chain = *Chain::new_fair(NetworkId::Devnet);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    auto done = chain.replay_foreign_blocks(all, time_at(134), [&](uint64_t d, uint64_t t) {
      seen.push_back({d, t});
      return true;
    }, threads);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
    EXPECT_EQ(chain.ledger(), long_chain().ledger());
    EXPECT_EQ(chain.tip_hash(), long_chain().tip_hash());
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{128, 134}, {134, 134}}));

    Chain stopped = *Chain::new_fair(NetworkId::Devnet);
    auto asked = stopped.replay_foreign_blocks(all, time_at(134), [](uint64_t, uint64_t) { return false; }, threads);
    ASSERT_TRUE(asked);
    EXPECT_FALSE(*asked);
    EXPECT_EQ(stopped.block_count(), 128u);
  }

  expect_replays_stop_at(
      all,
      {
          {"input signature before the boundary", 127, [](ledger::BlockBody& b) { bump(b.inputs.front().sig); },
           "invalid input signature"},
          {"input key signature after the boundary", 129,
           [](ledger::BlockBody& b) { bump(*b.inputs.front().key_sig); }, "invalid input key signature"},
          {"range proof on the boundary", 128,
           [](ledger::BlockBody& b) { b.outputs.back().range_proof.bytes[140] ^= 1; }, "invalid range proof"},
          {"kernel signature in the last block", 133, [](ledger::BlockBody& b) { bump(b.kernels.back().excess_sig); },
           "invalid kernel signature"},
      },
      {1, 8}, time_at(134));
}

// One thread checks blocks 62 to 125 of this run as one group; a bad proof or signature
// early in it, in its middle or in its last block is still the block's own first
// failure, as on workers, whose groups are smaller.
TEST(Chain, ForeignReplayNamesABadBlockInsideALargeGroup) {
  const auto all = long_chain().blocks_from(0, 200);
  expect_replays_stop_at(
      all,
      {
          {"range proof early", 64, [](ledger::BlockBody& b) { b.outputs.front().range_proof.bytes[140] ^= 1; },
           "invalid range proof"},
          {"kernel signature in the middle", 100, [](ledger::BlockBody& b) { b.kernels.front().excess_sig.s[0] ^= 1; },
           "invalid kernel signature"},
          {"sender signature last", 125, [](ledger::BlockBody& b) { b.outputs.front().sender_sig.s[0] ^= 1; },
           "invalid output sender signature"},
      },
      {1, 8}, time_at(134));
}

// `blocks` with block `at`'s UTXO root and/or kernel sum spoiled, and the blocks from it up
// to `linked_to` re-mined onto the changed one.
std::vector<Block> with_wrong_commitments(std::vector<Block> blocks, size_t at, bool root, bool kernel_sum,
                                          size_t linked_to) {
  if (root) blocks[at].header.utxo_root[5] ^= 1;
  if (kernel_sum) blocks[at].header.kernel_sum[9] ^= 1;
  for (size_t i = at; i < linked_to; ++i) {
    if (i > at) blocks[i].header.prev_hash = blocks[i - 1].hash();
    solve(blocks[i].header);
  }
  return blocks;
}

// On workers the roots are folded behind the applier and checked later: a wrong root is
// still refused at its block, the blocks applied after it taken back, whether a later
// block's failure, a page's end or the run's end finds it; a wrong root beside a wrong
// kernel sum is the root's, and a wrong kernel sum alone the kernel sum's, as on one
// thread.
TEST(Chain, ForeignReplayRefusesTheSameStateCommitmentOnAnyThreadCount) {
  const auto all = long_chain().blocks_from(0, 200);
  ASSERT_EQ(all.size(), 134u);
  struct Row {
    std::string name;
    size_t at;
    bool root, kernel_sum;
    size_t linked_to;  // blocks from `at` up to here are re-mined onto the changed one
    ConsensusError expected;
  };
  const auto bad_root = ConsensusError::bad_utxo_root();
  const std::vector<Row> rows = {
      {"root, the next block does not link", 40, true, false, 41, ConsensusError::replay(40, bad_root)},
      {"root, found at the page's end", 120, true, false, 128, ConsensusError::replay(120, bad_root)},
      {"root in a page's last block", 127, true, false, 128, ConsensusError::replay(127, bad_root)},
      {"root, found at the run's end", 130, true, false, 134, ConsensusError::replay(130, bad_root)},
      {"root and kernel sum", 60, true, true, 64, ConsensusError::replay(60, bad_root)},
      {"kernel sum alone", 70, false, true, 74, ConsensusError::replay(70, ConsensusError::bad_kernel_sum())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto broken = with_wrong_commitments(all, row.at, row.root, row.kernel_sum, row.linked_to);
    Chain prefix = *Chain::new_fair(NetworkId::Devnet);
    for (size_t i = 0; i < row.at; ++i) ASSERT_TRUE(prefix.apply_stored_block(all[i]));
    // A page is reported only once its roots held.
    const std::vector<std::pair<uint64_t, uint64_t>> reports =
        row.at < 128 ? std::vector<std::pair<uint64_t, uint64_t>>{}
                     : std::vector<std::pair<uint64_t, uint64_t>>{{128, 134}};
    for (size_t threads : {1, 8}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      Chain chain = *Chain::new_fair(NetworkId::Devnet);
      std::vector<std::pair<uint64_t, uint64_t>> seen;
      auto r = chain.replay_foreign_blocks(broken, time_at(134), [&](uint64_t d, uint64_t t) {
        seen.push_back({d, t});
        return true;
      }, threads);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.expected);
      EXPECT_EQ(seen, reports);
      EXPECT_EQ(chain.block_count(), row.at);
      EXPECT_EQ(chain.tip_hash(), all[row.at - 1].hash());
      EXPECT_EQ(chain.ledger(), prefix.ledger());
      EXPECT_EQ(chain.utxo_root(), types::Hash256(all[row.at - 1].header.utxo_root));
    }
  }
}

// A page taken in with root workers has its roots folded behind the applier and settled at
// its end: it stops at the block of a wrong root exactly as checking each root in turn
// does, with the blocks after it taken back and the chain's own root right afterwards.
TEST(Chain, PageIngestStopsAtTheSameStateCommitmentOnAnyRootWorkers) {
  const auto all = long_chain().blocks_from(0, 200);
  ASSERT_EQ(all.size(), 134u);
  constexpr size_t kFrom = 30;
  struct Row {
    std::string name;
    size_t at;
    bool root, kernel_sum;
    size_t linked_to;  // blocks from `at` up to here are re-mined onto the changed one
    std::expected<size_t, ConsensusError> expected;
  };
  const std::vector<Row> rows = {
      {"root in the page's first block", kFrom, true, false, kFrom + 1,
       std::unexpected(ConsensusError::bad_utxo_root())},
      {"root, the next block does not link", 40, true, false, 41, 10u},
      {"root, found at the page's end", 130, true, false, 134, 100u},
      {"root and kernel sum", 60, true, true, 64, 30u},
      {"kernel sum alone", 70, false, true, 74, 40u},
      {"every root holds", 134, false, false, 134, 104u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto broken = with_wrong_commitments(all, row.at, row.root, row.kernel_sum, row.linked_to);
    const std::vector<Block> page(broken.begin() + kFrom, broken.end());
    const size_t count = std::min(row.at, all.size());
    Chain prefix = *Chain::new_fair(NetworkId::Devnet);
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(prefix.apply_stored_block(all[i]));
    for (unsigned workers : {1u, 8u}) {
      SCOPED_TRACE(fmt::format("{} root workers", workers));
      Chain chain = *Chain::new_fair(NetworkId::Devnet);
      for (size_t i = 0; i < kFrom; ++i) ASSERT_TRUE(chain.apply_stored_block(all[i]));
      chain.set_root_workers(workers);
      const auto r = chain.try_ingest_blocks_prechecked(page, {}, time_at(134));
      EXPECT_EQ(r, row.expected);
      EXPECT_EQ(chain.block_count(), count);
      EXPECT_EQ(chain.tip_hash(), all[count - 1].hash());
      EXPECT_EQ(chain.ledger(), prefix.ledger());
      EXPECT_EQ(chain.utxo_root(), types::Hash256(all[count - 1].header.utxo_root));
    }
  }
}

// A ledger failure reaches the caller as the ledger's own value, whichever layer found it,
// and a wrapped error compares by the value it holds.
TEST(Chain, ErrorsKeepTheValuesTheyWrap) {
  const Block good = base_chain().blocks()[12];
  Block wide = good;
  wide.body.inputs.assign(4097, wide.body.inputs[0]);
  Block unsorted = good;
  std::swap(unsorted.body.outputs.front(), unsorted.body.outputs.back());
  unsorted.header.body_root = unsorted.body.hash();
  solve(unsorted.header);
  Chain chain = at_next_height(12);
  struct Case {
    const char* name;
    std::expected<void, ConsensusError> got;
    ledger::LedgerError want;
  };
  const auto& spent = base_chain().blocks()[12].body.inputs[0].commit.bytes;
  auto spend_again = spend(payee(), owned_outputs(base_chain(), payee()).at(0), miner().address, 1, 500'000, true,
                           NetworkId::Devnet);
  spend_again.inputs[0].commit.bytes = spent;
  const std::vector<Case> cases = {
      {"limits checked by the chain", chain.apply_block_inner(wide, time_at(12), std::nullopt),
       ledger::LedgerErrorKind::SizeLimits},
      {"order checked by the ledger", chain.apply_block_inner(unsorted, time_at(12), std::nullopt),
       ledger::LedgerErrorKind::NotCanonical},
      {"state check of a transaction", base_chain().precheck_tx_state(spend_again),
       ledger::LedgerError::missing_input(spent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().kind, ConsensusError::Kind::Ledger);
    EXPECT_EQ(c.got.error().ledger_error, c.want);
    EXPECT_EQ(c.got.error(), ConsensusError::ledger(c.want));
    EXPECT_EQ(c.got.error().to_string(), "ledger: " + c.want.to_string());
  }

  const auto pow = ConsensusError::replay(7, ConsensusError::insufficient_pow());
  EXPECT_EQ(pow, ConsensusError::replay(7, ConsensusError::insufficient_pow()));  // separate boxes, equal values
  EXPECT_NE(pow, ConsensusError::replay(7, ConsensusError::bad_tx_root()));
  EXPECT_NE(pow, ConsensusError::replay(8, ConsensusError::insufficient_pow()));
  EXPECT_NE(ConsensusError::ledger(ledger::LedgerErrorKind::SizeLimits), ConsensusError::ledger(ledger::LedgerErrorKind::NotCanonical));
}

TEST(Chain, PruneKeepsStateAndMovesTheBase) {
  Chain c = base_chain();
  EXPECT_EQ(c.prune_keep(100).value(), 0u);
  EXPECT_EQ(c.prune_keep(0).value(), 40u);  // 0 counts as 1
  EXPECT_EQ(c.base_height(), 40u);
  EXPECT_EQ(c.blocks().size(), 1u);
  EXPECT_EQ(c.block_count(), 41u);
  EXPECT_EQ(c.hash_at(3), base_chain().hash_at(3));  // from the headers
  EXPECT_TRUE(c.blocks_from(3, 1).empty());
  EXPECT_EQ(c.horizon()->height, 39u);
  EXPECT_EQ(c.horizon_work() + 60, c.total_work());
  auto below = c.prepare_suffix_trial(38);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().to_string(), "fork height 38 lies below the prune horizon at height 40");
  EXPECT_TRUE(c.prepare_suffix_trial(39).has_value());
}

TEST(Relay, FeePolicyFromTheVersion3Fork) {
  const auto coins = owned_outputs(base_chain(), payee());
  ASSERT_FALSE(coins.empty());
  auto tx = spend(payee(), coins[0], miner().address, 1000, 99'999, true, NetworkId::Devnet);
  struct Case {
    const char* name;
    uint64_t next;
    std::function<void(ledger::tx::Transaction&)> mutate;
    std::string error;
    RelayError::Kind kind = RelayError::Kind::FeeTooLow;
  };
  const std::vector<Case> cases = {
      {"below the fork anything goes", 39, [](auto& t) { t.kernels[0].fee_darks = 0; }, ""},
      {"fee just below the floor", 41, [](auto&) {}, "fee too low: this transaction pays 99999 darks and needs at least 100000 (2 outputs)"},
      {"fee at the floor", 41, [](auto& t) { t.kernels[0].fee_darks = 100'000; }, ""},
      {"per-output floor", 41,
       [](auto& t) {
         t.outputs.resize(11, t.outputs[0]);
         t.kernels[0].fee_darks = 100'000;
       },
       "fee too low: this transaction pays 100000 darks and needs at least 110000 (11 outputs)"},
      {"fee above the cap counts as 0", 41, [](auto& t) { t.kernels[0].fee_darks = kMaxKernelFeeDarks + 1; },
       "fee too low: this transaction pays 0 darks and needs at least 100000 (2 outputs)"},
      {"long payload", 41, [](auto& t) { t.outputs[1].payload.assign(257, 1); },
       "an output carries more than 256 bytes of data", RelayError::Kind::PayloadTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = c.next == 41 ? base_chain() : at_next_height(c.next);
    auto t = tx;
    c.mutate(t);
    auto r = chain.relay_fee_ok(t);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error);
    if (!r) {
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

TEST(Template, FilteringRefusesInvalidAndSkipsConflicts) {
  Chain chain = base_chain();
  const auto coins = owned_outputs(chain, payee());
  ASSERT_GE(coins.size(), 2u);
  auto a = spend(payee(), coins[0], miner().address, 1000, 200'000, true, NetworkId::Devnet);
  auto a_twin = spend(payee(), coins[0], miner().address, 2000, 200'000, true, NetworkId::Devnet);  // same input
  auto b = spend(payee(), coins[1], miner().address, 1000, 300'000, true, NetworkId::Devnet);
  auto broken = b;
  broken.kernels[0].fee_darks += 1;  // no longer balances
  auto spent_coin = spend(payee(), coins[0], miner().address, 1000, 200'000, true, NetworkId::Devnet);
  EXPECT_EQ(chain.precheck_tx_state(a).has_value(), true);

  auto r = chain.build_template_filtering(miner().address, {a, a_twin, broken, b}, time_at(41));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->second, std::vector<std::string>{broken.txid().to_string()});
  EXPECT_EQ(r->first.block.body.inputs.size(), 2u);
  EXPECT_EQ(r->first.tip_hash, chain.tip_hash());
  Block blk = r->first.block;
  solve(blk.header);
  ASSERT_EQ(apply_error(chain, blk, time_at(41)), "");
  EXPECT_TRUE(chain.verify_supply().has_value());

  // Now that its coin is spent, the twin is refused by the state checks.
  EXPECT_EQ(chain.precheck_tx_state(spent_coin).error().to_string(),
            fmt::format("ledger: input {} does not exist in the UTXO set", coins[0].output.commit.to_hex()));
  auto again = chain.build_template_filtering(miner().address, {spent_coin}, time_at(42));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->second, std::vector<std::string>{spent_coin.txid().to_string()});
}

TEST(Chain, MineBlockAppliesItsBlockOrStopsUnchanged) {
  Chain chain = base_chain();
  auto stopped = chain.mine_block(miner().address, time_at(41), 2, [] { return true; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), ConsensusError::mining_stopped());
  EXPECT_EQ(stopped.error().to_string(), "mining stopped");
  EXPECT_EQ(stopped.error().debug_string(), "MiningStopped(mining stopped)");
  EXPECT_EQ(chain.tip_hash(), base_chain().tip_hash());
  EXPECT_EQ(chain.ledger(), base_chain().ledger());

  auto mined = chain.mine_block(miner().address, time_at(41), 2, crypto::pow::never_stop);
  ASSERT_TRUE(mined.has_value()) << mined.error().to_string();
  EXPECT_EQ(mined->header.height, 41u);
  EXPECT_EQ(chain.tip_hash(), mined->hash());
}

TEST(Template, TimestampAndRewardFollowTheChain) {
  const Chain& chain = base_chain();
  const uint64_t mtp = *chain.median_time_past();
  struct Case {
    uint64_t now;
    uint64_t timestamp;
  };
  for (const Case& c : {Case{mtp - 100, mtp + 1}, Case{mtp, mtp + 1}, Case{mtp + 500, mtp + 500}}) {
    auto t = chain.build_template(miner().address, {}, c.now);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->block.header.timestamp_unix, c.timestamp);
    EXPECT_EQ(t->block.header.reward_darks, subsidy(41));
    EXPECT_EQ(t->block.header.difficulty, chain.next_difficulty());
    EXPECT_EQ(t->block.header.nonce, 0u);
  }
  Chain empty = *Chain::new_fair(NetworkId::Devnet);
  EXPECT_EQ(empty.build_template(miner().address, {}, 1234)->block.header.timestamp_unix, 1234u);
}

TEST(Reorg, TrialErrorsAndRaces) {
  const Chain& base = base_chain();
  EXPECT_EQ(base.prepare_suffix_trial(41).error().to_string(), "fork height 41 is above the tip 40");
  EXPECT_EQ(Chain::new_fair(NetworkId::Devnet)->prepare_suffix_trial(0).error().to_string(),
            "fork height 0 is above the tip 0");

  // A branch of two blocks from 38 against the live 39, 40: equal work is not heavier.
  Chain side = at_next_height(39);
  const Wallet other = Wallet::from_byte(9);
  std::vector<Block> branch;
  for (int i = 0; i < 3; ++i) {
    Block b = mine_next(side, other.address);
    branch.push_back(b);
    ASSERT_EQ(apply_error(side, b, time_at(b.header.height)), "");
  }
  auto equal = Chain::finish_suffix(*base.prepare_suffix_trial(38), {branch[0], branch[1]}, time_at(41));
  EXPECT_TRUE(std::holds_alternative<NotHeavier>(equal));

  // Three blocks are heavier; the splice is refused once the live chain moved on.
  Chain live = base;
  auto trial = live.prepare_suffix_trial(38);
  ASSERT_TRUE(trial.has_value());
  auto outcome = Chain::finish_suffix(std::move(*trial), branch, time_at(43));
  ASSERT_TRUE(std::holds_alternative<SuffixReorg>(outcome));
  auto& reorg = std::get<SuffixReorg>(outcome);
  EXPECT_EQ(reorg.depth, 2u);
  EXPECT_EQ(reorg.replaced_work, u128(120));
  Chain moved = live;
  ASSERT_EQ(apply_error(moved, mine_next(moved, miner().address), time_at(41)), "");
  const auto moved_tip = moved.tip_hash();
  EXPECT_FALSE(moved.splice_suffix(reorg));
  EXPECT_EQ(moved.tip_hash(), moved_tip);
  ASSERT_TRUE(live.splice_suffix(std::move(reorg)));
  EXPECT_EQ(live.tip_hash(), branch.back().hash());
  EXPECT_EQ(live.block_count(), 42u);
  EXPECT_EQ(live.blocks().size(), 42u);
  EXPECT_EQ(live.ledger(), side.ledger());
  EXPECT_TRUE(live.verify_supply().has_value());

  // A branch with a bad block reports that block's error.
  auto bad_branch = branch;
  bad_branch[1].header.version = 3;
  auto failed = Chain::finish_suffix(*base.prepare_suffix_trial(38), bad_branch, time_at(43));
  ASSERT_TRUE(std::holds_alternative<ConsensusError>(failed));
  EXPECT_EQ(std::get<ConsensusError>(failed).to_string(), "protocol version 3, expected 8");
}

// The branch applied page by page: the same outcomes as in one call for a branch whose
// blocks pass, and the first failing block ends it with its error.
TEST(Reorg, PageByPageTrial) {
  const Chain& base = base_chain();
  Chain side = at_next_height(39);
  const Wallet other = Wallet::from_byte(9);
  std::vector<Block> branch;
  for (int i = 0; i < 3; ++i) {
    Block b = mine_next(side, other.address);
    branch.push_back(b);
    ASSERT_EQ(apply_error(side, b, time_at(b.header.height)), "");
  }
  const auto paged = [&](std::vector<std::vector<Block>> pages) -> SuffixOutcome {
    auto trial = base.prepare_suffix_trial(38);
    if (!trial) return trial.error();
    for (auto& page : pages) {
      if (auto r = Chain::extend_suffix(*trial, std::move(page), time_at(43)); !r) return r.error();
    }
    return Chain::conclude_suffix(std::move(*trial));
  };

  EXPECT_TRUE(std::holds_alternative<NotHeavier>(paged({})));
  EXPECT_TRUE(std::holds_alternative<NotHeavier>(paged({{branch[0]}, {branch[1]}})));  // equal work

  auto whole = Chain::finish_suffix(*base.prepare_suffix_trial(38), branch, time_at(43));
  auto split = paged({{branch[0], branch[1]}, {branch[2]}});
  ASSERT_TRUE(std::holds_alternative<SuffixReorg>(whole));
  ASSERT_TRUE(std::holds_alternative<SuffixReorg>(split));
  const auto& a = std::get<SuffixReorg>(whole);
  const auto& b = std::get<SuffixReorg>(split);
  EXPECT_EQ(b.new_blocks, a.new_blocks);
  EXPECT_EQ(b.depth, a.depth);
  EXPECT_EQ(b.replaced_work, a.replaced_work);
  EXPECT_EQ(b.replaced_work, u128(120));
  Chain live = base;
  ASSERT_TRUE(live.splice_suffix(std::get<SuffixReorg>(std::move(split))));
  EXPECT_EQ(live.tip_hash(), branch.back().hash());
  EXPECT_EQ(live.ledger(), side.ledger());

  // A bad second block: its error, whatever follows it on the page or later.
  auto bad = branch;
  bad[1].header.version = 3;
  auto failed = paged({{bad[0], bad[1], bad[2]}, {branch[2]}});
  ASSERT_TRUE(std::holds_alternative<ConsensusError>(failed));
  EXPECT_EQ(std::get<ConsensusError>(failed).to_string(), "protocol version 3, expected 8");
}

// Chains that differ from block 0 on: a heavier rival replaces the whole live chain,
// spends included, and the result is the chain a node that only ever saw the rival holds.
TEST(Reorg, BranchWithAnotherFirstBlock) {
  const Chain& base = base_chain();
  const Wallet other = Wallet::from_byte(7);
  Chain rival = *Chain::new_fair(NetworkId::Devnet);
  std::vector<Block> branch;
  while (rival.block_count() < base.block_count() + 1) {
    Block b = mine_next(rival, other.address, {}, 7);
    branch.push_back(b);
    ASSERT_EQ(apply_error(rival, b, time_at(b.header.height) + 7), "");
  }
  ASSERT_NE(branch[0].hash(), base.blocks()[0].hash());
  ASSERT_EQ(branch[0].header.prev_hash, base.genesis_hash());
  const uint64_t now = time_at(branch.size()) + 7;

  auto trial = base.prepare_suffix_trial(std::nullopt);
  ASSERT_TRUE(trial.has_value()) << trial.error().to_string();
  EXPECT_EQ(trial->depth, base.block_count());
  EXPECT_EQ(trial->trial.tip_hash(), base.genesis_hash());
  EXPECT_EQ(trial->trial.total_work(), u128(0));
  EXPECT_EQ(trial->trial.ledger(), Chain::new_fair(NetworkId::Devnet)->ledger());

  // Equal work is not heavier, and a bad first block is that block's error.
  std::vector<Block> equal(branch.begin(), branch.end() - 1);
  EXPECT_TRUE(std::holds_alternative<NotHeavier>(
      Chain::finish_suffix(*base.prepare_suffix_trial(std::nullopt), equal, now)));
  auto bad = branch;
  bad[0].header.version = 3;
  auto failed = Chain::finish_suffix(*base.prepare_suffix_trial(std::nullopt), bad, now);
  ASSERT_TRUE(std::holds_alternative<ConsensusError>(failed));
  EXPECT_EQ(std::get<ConsensusError>(failed).to_string(), "protocol version 3, expected 8");

  auto outcome = Chain::finish_suffix(std::move(*trial), branch, now);
  ASSERT_TRUE(std::holds_alternative<SuffixReorg>(outcome));
  auto& reorg = std::get<SuffixReorg>(outcome);
  EXPECT_EQ(reorg.fork_height, std::nullopt);
  EXPECT_EQ(reorg.depth, base.block_count());
  EXPECT_EQ(reorg.replaced_work, base.total_work());
  Chain live = base;
  ASSERT_TRUE(live.splice_suffix(std::move(reorg)));
  EXPECT_EQ(live.tip_hash(), rival.tip_hash());
  EXPECT_EQ(live.blocks(), rival.blocks());
  EXPECT_EQ(live.headers(), rival.headers());
  EXPECT_EQ(live.total_work(), rival.total_work());
  EXPECT_EQ(live.ledger(), rival.ledger());
  EXPECT_EQ(live.undo_len(), rival.undo_len());
  EXPECT_TRUE(live.verify_supply().has_value());
  // The spliced chain goes on like the rival.
  const Block next = mine_next(rival, other.address, {}, 7);
  EXPECT_EQ(apply_error(live, next, now + 60), "");

  // Without the first block's body or its undo record there is nothing to rewind to.
  Chain pruned = base;
  ASSERT_TRUE(pruned.prune_keep(10).has_value());
  EXPECT_EQ(pruned.prepare_suffix_trial(std::nullopt).error().to_string(),
            "fork height 0 lies below the prune horizon at height 31");
  Chain no_undo = *Chain::from_horizon(NetworkId::Devnet, base.pins(), base.headers(), base.ledger());
  EXPECT_FALSE(no_undo.prepare_suffix_trial(std::nullopt).has_value());
  EXPECT_EQ(Chain::new_fair(NetworkId::Devnet)->prepare_suffix_trial(std::nullopt).error().to_string(),
            "fork height 0 is above the tip 0");
}

// 120 devnet blocks with simulated time: past both forks and the first difficulty
// window, with spends of matured coinbase outputs before and after each fork, then a
// 3-block reorganisation onto a heavier branch.
TEST(LongChain, MineSpendReorganiseAndCheckSupply) {
  Chain chain = *Chain::new_fair(NetworkId::Devnet);
  const Wallet& m = miner();
  uint64_t spends = 0;
  for (uint64_t h = 0; h < 120; ++h) {
    std::vector<ledger::tx::Transaction> txs;
    if (h >= 10 && h % 9 == 0) {
      const auto coins = owned_outputs(chain, m);
      for (const Owned& coin : coins) {
        if (coin.height + 10 > h || txs.size() == 2) continue;
        txs.push_back(spend(m, coin, payee().address, 7'000'000, 150'000, h >= 20, NetworkId::Devnet));
      }
    }
    spends += txs.size();
    Block b = mine_next(chain, m.address, txs);
    ASSERT_EQ(apply_error(chain, b, time_at(h)), "") << "height " << h;
  }
  EXPECT_GE(spends, 20u);
  EXPECT_EQ(chain.block_count(), 120u);
  EXPECT_EQ(chain.next_difficulty(), 60u);  // on-target spacing keeps it
  EXPECT_TRUE(chain.verify_supply().has_value());
  EXPECT_EQ(chain.ledger().minted, 120 * subsidy(0));
  EXPECT_EQ(chain.ledger().burned, spends * 150'000);
  EXPECT_GE(owned_outputs(chain, payee()).size(), spends);

  // A rival miner's branch from 116: four blocks against the live 117..119.
  Chain side = chain.prepare_suffix_trial(116)->trial;
  const Wallet rival = Wallet::from_byte(7);
  std::vector<Block> branch;
  for (uint64_t h = 117; h < 121; ++h) {
    Block b = mine_next(side, rival.address);
    branch.push_back(b);
    ASSERT_EQ(apply_error(side, b, time_at(h)), "");
  }
  auto outcome = Chain::finish_suffix(*chain.prepare_suffix_trial(116), branch, time_at(121));
  ASSERT_TRUE(std::holds_alternative<SuffixReorg>(outcome));
  EXPECT_EQ(std::get<SuffixReorg>(outcome).depth, 3u);
  ASSERT_TRUE(chain.splice_suffix(std::get<SuffixReorg>(std::move(outcome))));
  EXPECT_EQ(chain.block_count(), 121u);
  EXPECT_EQ(chain.tip_hash(), branch.back().hash());
  EXPECT_EQ(chain.hash_at(117), branch.front().hash());
  EXPECT_EQ(chain.total_work(), u128(121) * 60);
  EXPECT_EQ(chain.ledger().minted, 121 * subsidy(0));
  EXPECT_TRUE(chain.verify_supply().has_value());
  EXPECT_EQ(chain.blocks_from(117, 10).size(), 4u);
}

}  // namespace
}  // namespace quintaros::consensus
