/*
 * Checks the pages of blocks, headers and scan outputs, the scan subscription, mine_one and the
 * refusals of submit_tx. The tests of page bounds hand synthetic deques straight to the page
 * functions, where a block's output, input and payload sizes decide the answer. The others build a
 * NodeFixture with a few mined blocks and go through dispatch or call the handler itself. Where a
 * test prunes or mines on the fixture's chain it holds NodeLock, and gives it up before it asks
 * the node again. The subscription test runs its handler on a second thread and shares the
 * received lines under a mutex.
 */
#include "node/rpc/chain_methods.h"

#include <gtest/gtest.h>

#include <thread>

#include "node/node_fixture.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/scan_feed.h"
#include "types/bytes.h"
#include "types/json_value.h"

namespace quintaros::node {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;

// Blocks that were never mined: only their sizes matter to the pages.
std::deque<consensus::Block> fake_blocks(const std::vector<std::pair<size_t, size_t>>& outputs_and_payload,
                                         uint64_t first_height = 0, size_t inputs = 0) {
  std::deque<consensus::Block> out;
  for (const auto& [n, payload] : outputs_and_payload) {
    consensus::Block b;
    // out.size() is the number of blocks already made, so heights run on without gaps: a
    // first_height of 1000 gives 1000, 1001, 1002. A test that uses such blocks must pass the same
    // number as the base, since the page functions get the base separately from the deque.
    b.header.height = first_height + out.size();
    b.header.timestamp_unix = 5000 + b.header.height;
    b.body.outputs.resize(n);
    for (auto& o : b.body.outputs) o.payload.assign(payload, 0xab);
    b.body.inputs.resize(inputs);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> repeat(size_t blocks, size_t outputs, size_t payload = 0) {
  // The parentheses choose the constructor that takes a count and a value, so repeat(10, 100) is
  // ten equal blocks of 100 outputs with no payload.
  return std::vector<std::pair<size_t, size_t>>(blocks, {outputs, payload});
}

// The result value of mine_one's text.
std::expected<nlohmann::json, std::string> value_of(std::expected<std::string, std::string> text) {
  // A refusal is passed through untouched. A success must be valid JSON, because parse throws on
  // anything else and that fails the test.
  if (!text) return std::unexpected(text.error());
  return nlohmann::json::parse(*text);
}

// As read off the wire: a literal 5 here is a signed number, which no parameter takes.
nlohmann::json wire(const nlohmann::json& v) { return nlohmann::json::parse(v.dump()); }

// Brace-initialising a json member from one json would wrap it in an array.
rpc::RpcReq request(const char* method, const nlohmann::json& params, const nlohmann::json& id = 1) {
  rpc::RpcReq req;
  req.method = method;
  req.params = types::json_any(wire(params));
  req.id = types::json_any(id);
  return req;
}

// Folds both outcomes into one json value: a result is parsed, an error becomes a plain json
// string. A test can so compare a refusal with its text directly, and a check such as size() == 20
// fails on an unexpected refusal, since a json string has size 1.
nlohmann::json call(NodeState& node, const char* method, const nlohmann::json& params) {
  auto res = rpc::dispatch(request(method, params), node);
  return res.result ? nlohmann::json::parse(*res.result) : nlohmann::json(res.error.value_or("?"));
}

TEST(BlocksPage, LimitAndSizeEstimate) {
  struct Case {
    const char* what;
    std::deque<consensus::Block> stored;
    uint64_t from, limit;
    size_t expect;
  };
  // These blocks have no kernels or inputs, so one with 100 outputs weighs 2048 + 340,000 =
  // 342,048. Three make 1,026,144 and fit; a fourth would make 1,368,192 and does not. A block of
  // 400 outputs weighs 1,362,048, over the budget by itself. It is still returned when it comes
  // first, or a reader could never get past it, but as second block it ends the page, and the
  // small block behind it is not pulled forward.
  const Case cases[] = {
      {"at most the limit", fake_blocks(repeat(200, 1)), 0, 128, 128},
      {"limit 0", fake_blocks(repeat(5, 1)), 2, 0, 0},
      {"from past the end", fake_blocks(repeat(5, 1)), 5, 128, 0},
      {"100 outputs: three fit in the estimate", fake_blocks(repeat(10, 100)), 0, 128, 3},
      {"a first block over the budget alone", fake_blocks({{400, 0}, {0, 0}}), 0, 128, 1},
      {"the block that breaks the sum ends the page", fake_blocks({{1, 0}, {400, 0}, {0, 0}}), 0, 128, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rpc::blocks_page(c.stored, 0, c.from, c.limit).size(), c.expect);
  }
  // 2048 + 700 i + 3400 o + 900 k.
  auto b = fake_blocks({{2, 0}}, 0, 3).front();
  b.body.kernels.resize(1);
  EXPECT_EQ(rpc::block_page_estimate(b), 2048u + 2100 + 6800 + 900);
}

TEST(GetBlocks, ParamsAndPrunedBase) {
  NodeFixture f(20);
  NodeState& node = *f.node;
  EXPECT_EQ(call(node, "get_blocks", nullptr).size(), 20u);
  // Zero is a valid limit here and gives an empty page, while get_headers raises it to one.
  EXPECT_EQ(call(node, "get_blocks", {{"from", 5}, {"limit", 0}}), nlohmann::json::array());
  EXPECT_EQ(call(node, "get_blocks", {{"from", 5}, {"limit", 1000}}).size(), 15u);
  // A limit of the wrong type counts as absent and is no error: the string "3" and the negative
  // number both give the default page, which holds the 20 blocks.
  EXPECT_EQ(call(node, "get_blocks", {{"limit", "3"}}).size(), 20u);
  EXPECT_EQ(call(node, "get_blocks", {{"limit", -1}}).size(), 20u);

  const auto first = call(node, "get_blocks", {{"from", 7}, {"limit", 1}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["header"]["height"], 7);
  // Parsing sorts the keys, so this prefix shows which names lead the body, inputs and then
  // kernel_offset. The inputs are empty because the block has nothing but its coinbase.
  EXPECT_TRUE(first.dump().starts_with(R"([{"body":{"inputs":[],"kernel_offset":)")) << first.dump().substr(0, 80);

  {
    NodeLock lock(node);
    // Of heights 0 to 19 the last five keep their bodies, 15 to 19. A page from 14 is then refused
    // with the first height that would work, instead of starting silently at 15, so a reader that
    // copies blocks in order learns of the gap.
    ASSERT_TRUE(f.inner().chain.prune_keep(5));
  }
  EXPECT_EQ(call(node, "get_blocks", {{"from", 14}}), "this node is pruned; bodies start at height 15");
  const auto page = call(node, "get_blocks", {{"from", 15}});
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[0]["header"]["height"], 15);
}

TEST(GetHeaders, DefaultsLimitsAndPrunedStart) {
  NodeFixture f(20);
  NodeState& node = *f.node;
  // Reduces an answer to its heights. A refusal would be a json string, and looking up a key in
  // that throws, so it cannot pass for an empty list.
  const auto heights = [&](const nlohmann::json& params) {
    std::vector<uint64_t> out;
    const auto answer = call(node, "get_headers", params);
    for (const auto& h : answer["headers"]) out.push_back(h["height"].get<uint64_t>());
    return out;
  };
  EXPECT_EQ(heights(nullptr).size(), 20u);  // fewer blocks than the default 50
  // Without a from the page is the newest part of the chain: 20 blocks less a limit of 5 starts at
  // height 15. A limit of 0 is raised to 1 and gives the tip alone. A from past the tip gives an
  // empty list, not an error.
  EXPECT_EQ(heights({{"limit", 5}}), (std::vector<uint64_t>{15, 16, 17, 18, 19}));
  EXPECT_EQ(heights({{"limit", 0}}), std::vector<uint64_t>{19});
  EXPECT_EQ(heights({{"limit", 600}, {"from", 0}}).size(), 20u);
  EXPECT_EQ(heights({{"from", 25}}), std::vector<uint64_t>{});

  const auto one = call(node, "get_headers", {{"from", 3}, {"limit", 1}});
  NodeLock lock(node);
  const auto& b = f.inner().chain.blocks()[3];
  // Both dumps have sorted keys, so comparing the text also catches a field that was added,
  // dropped or changed its type. Inputs, kernels and outputs are counts here, not the lists
  // themselves.
  EXPECT_EQ(one["headers"][0].dump(),
            nlohmann::json({{"difficulty", b.header.difficulty},
                            {"hash", b.hash().to_string()},
                            {"height", 3},
                            {"inputs", 0},
                            {"kernels", 1},
                            {"outputs", 1},
                            {"prev_hash", b.header.prev_hash.to_string()},
                            {"reward", b.header.reward_darks},
                            {"time", b.header.timestamp_unix},
                            {"utxo_root", types::to_hex(b.header.utxo_root)}})
                .dump());
  EXPECT_EQ(one["tip_height"], 19);
  EXPECT_EQ(one["first_height"], 0);
  EXPECT_EQ(one["pruned"], false);

  ASSERT_TRUE(f.inner().chain.prune_keep(5));
  // The lock is given up for the call, which runs on this same thread, and taken again afterwards.
  lock.unlock();
  // Height 10 lies below the first kept body, and the page starts at 15 instead. This differs from
  // get_blocks, which refuses such a from; first_height tells the caller where the page could
  // begin.
  const auto pruned = call(node, "get_headers", {{"from", 10}, {"limit", 2}});
  lock.lock();
  EXPECT_EQ(pruned["first_height"], 15);
  EXPECT_EQ(pruned["pruned"], true);
  EXPECT_EQ(pruned["headers"][0]["height"], 15);
}

TEST(ScanChunk, Bounds) {
  struct Case {
    const char* what;
    std::deque<consensus::Block> stored;
    uint64_t base, from, limit;
    uint64_t blocks, scanned_to;
  };
  // scanned_to is the last height covered: from 2 with three blocks gives 4. When nothing is
  // covered it equals from, which is also the answer for a single block, so a reader needs the
  // block count to tell the two apart. As in blocks_page, a first block over the bounds is still
  // given alone. Payload bytes weigh double, so 100 bytes on each of 1000 outputs add 200,000 to a
  // block and cut the chunk from four blocks to two.
  const Case cases[] = {
      {"the limit", fake_blocks(repeat(10, 1), 0), 0, 2, 3, 3, 4},
      {"limit 0 covers nothing", fake_blocks(repeat(10, 1), 0), 0, 2, 0, 0, 2},
      {"four blocks of 1000 outputs fit the estimate", fake_blocks(repeat(8, 1000), 0), 0, 0, 256, 4, 3},
      {"payload counts twice", fake_blocks(repeat(8, 1000, 100), 0), 0, 0, 256, 2, 1},
      {"a first block past both bounds alone", fake_blocks({{5000, 0}, {0, 0}}, 0), 0, 0, 256, 1, 0},
      {"below the base", fake_blocks(repeat(3, 1), 1000), 1000, 0, 256, 0, 0},
      {"from the base", fake_blocks(repeat(3, 1), 1000), 1000, 1001, 256, 2, 1002},
      {"past the end", fake_blocks(repeat(3, 1), 0), 0, 3, 256, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto copy = copy_scan_blocks(c.stored, c.base, c.from, c.limit);
    EXPECT_EQ(copy.blocks, c.blocks);
    EXPECT_EQ(copy.scanned_to, c.scanned_to);
    size_t outputs = 0;
    // For a from below the base the subtraction would wrap, but such a case expects zero blocks
    // and the loop body does not run.
    for (uint64_t i = 0; i < c.blocks; ++i) outputs += c.stored[c.from - c.base + i].body.outputs.size();
    EXPECT_EQ(copy.outputs.size(), outputs);
  }
  // 70 per input: 10,000 inputs (700,000) and a second block of the same do not fit.
  EXPECT_EQ(copy_scan_blocks(fake_blocks(repeat(2, 0), 0, 10'000), 0, 0, 256).blocks, 1u);
  // Two blocks of 7,000 inputs weigh 490,000 each, 980,000 together, and both fit.
  EXPECT_EQ(copy_scan_blocks(fake_blocks(repeat(2, 0), 0, 7'000), 0, 0, 256).blocks, 2u);
}

TEST(ScanChunk, FieldsOfAChunkAndAHeartbeat) {
  NodeFixture f(3);
  // The chain has heights 0 to 2, so a chunk from 1 covers two blocks and reaches the tip. Each of
  // them has one coinbase output, which makes two outputs.
  const nlohmann::json chunk = types::json_tree(scan_feed_snapshot(*f.node, 1, 256));
  EXPECT_EQ(chunk["blocks"], 2);
  EXPECT_EQ(chunk["scanned_to"], 2);
  EXPECT_EQ(chunk["tip_height"], 2);
  EXPECT_EQ(chunk["pruned"], false);
  EXPECT_EQ(chunk["available_from"], 0);
  EXPECT_EQ(chunk["heartbeat"], false);
  ASSERT_EQ(chunk["outputs"].size(), 2u);
  const auto& out = chunk["outputs"][0];
  {
    NodeLock lock(*f.node);
    const auto& b = f.inner().chain.blocks()[1];
    const auto& o = b.body.outputs[0];
    EXPECT_EQ(out.dump(), nlohmann::json({{"coinbase", true},
                                          {"commit", types::to_hex(o.commit.bytes)},
                                          {"ephemeral_pk", types::to_hex(o.ephemeral_pk)},
                                          {"height", 1},
                                          {"output_pk", types::to_hex(o.output_pk)},
                                          {"payload", types::to_hex(o.payload)},
                                          {"timestamp", b.header.timestamp_unix},
                                          {"view_tag", o.view_tag}})
                              .dump());
    EXPECT_EQ(chunk["genesis"], f.inner().chain.genesis_hash().to_string());
  }

  // Height 3 is the next one to be mined. Asking for it is no error: the chunk is empty and
  // scanned_to stays at 3, one above the tip.
  const nlohmann::json past = types::json_tree(scan_feed_snapshot(*f.node, 3, 256));
  EXPECT_EQ(past["blocks"], 0);
  EXPECT_EQ(past["scanned_to"], 3);
  EXPECT_EQ(past["tip_height"], 2);

  const nlohmann::json beat = types::json_tree(scan_heartbeat(*f.node, 3));
  std::vector<std::string> keys;
  for (const auto& [k, v] : beat.items()) keys.push_back(k);
  // The json object iterates in key order, so the list can be compared as it stands. A heartbeat
  // leaves out pruned and available_from, which a chunk carries, so a reader must not expect them
  // in each line.
  EXPECT_EQ(keys, (std::vector<std::string>{"blocks", "from", "genesis", "heartbeat", "outputs", "scanned_to", "spent",
                                            "tip_height"}));
  EXPECT_EQ(beat["heartbeat"], true);
  EXPECT_EQ(beat["from"], 3);
  EXPECT_EQ(beat["scanned_to"], 3);
  EXPECT_EQ(beat["tip_height"], 2);
}

TEST(ScanChunk, ParametersFallBackToDefaults) {
  struct Case {
    nlohmann::json params;
    uint64_t from, limit;
  };
  // The limit defaults to 256 and is held between 1 and 1024. A limit of 0 becomes 1 here,
  // although copy_scan_blocks itself would accept 0 and cover nothing. Negative, fractional and
  // string values fall back to the defaults, and an array is not read by position.
  const Case cases[] = {
      {nullptr, 0, 256},
      {{{"from", 5}, {"limit", 0}}, 5, 1},
      {{{"limit", 5000}}, 0, 1024},
      {{{"from", -1}}, 0, 256},
      {{{"from", "5"}, {"limit", 2.5}}, 0, 256},
      {nlohmann::json::array({5, 7}), 0, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(scan_params(types::json_any(wire(c.params))), std::make_pair(c.from, c.limit));
  }
}

TEST(ScanSubscribe, ChunkPerTipChangeThenHeartbeatThenStop) {
  NodeFixture f(2);
  Shutdown shutdown;
  Timings timings;
  timings.scan_heartbeat = 300ms;
  timings.scan_wait_slice = 20ms;
  std::mutex lines_lock;
  std::vector<nlohmann::json> lines;
  const auto count = [&] {
    std::lock_guard g(lines_lock);
    return lines.size();
  };
  // Polls for up to 500 times 10 ms, about five seconds, and then reports whether the lines came,
  // so a silent subscription fails the test instead of hanging it.
  const auto wait_for = [&](size_t n) {
    for (int i = 0; i < 500 && count() < n; ++i) std::this_thread::sleep_for(10ms);
    return count() >= n;
  };
  std::expected<void, std::string> ended;
  // The handler returns only when it is stopped or a write fails, so it needs a thread of its own.
  // That thread sets ended, which may be read here only after the join.
  std::thread sub([&] {
    const rpc::RpcReq req = request("scan_subscribe", {{"from", 1}}, "sub-7");
    ended = handle_scan_subscribe(
        req, *f.node,
        [&](const std::string& line) {
          std::lock_guard g(lines_lock);
          lines.push_back(nlohmann::json::parse(line));
          return true;
        },
        shutdown, timings);
  });
  ASSERT_TRUE(wait_for(1));
  {
    NodeLock lock(*f.node);
    testing::mine_and_apply(f.inner().chain, f.wallet.address, {}, 0, 2);
    // The block is applied and the tip raised under one lock, so nobody who takes the lock sees
    // the one without the other.
    f.inner().bump_tip();
  }
  // Mining can outlast a heartbeat on a slow build, so quiet rounds may come
  // before the chunk: wait for the line after the heartbeat that follows it.
  const auto chunk_at = [&]() -> size_t {
    std::lock_guard g(lines_lock);
    for (size_t i = 1; i < lines.size(); ++i)
      if (lines[i]["result"]["blocks"] == 1) return i;
    return 0;
  };
  // Three lines are checked from the chunk on, at, at + 1 and at + 2, so the count must reach at +
  // 3 before the stop is requested.
  for (int i = 0; i < 1000 && (chunk_at() == 0 || count() < chunk_at() + 3); ++i)
    std::this_thread::sleep_for(10ms);
  const size_t at = chunk_at();
  ASSERT_NE(at, 0u);
  ASSERT_GE(count(), at + 3);
  shutdown.request();
  sub.join();
  EXPECT_TRUE(ended);

  std::lock_guard g(lines_lock);
  for (const auto& l : lines) {
    EXPECT_EQ(l["id"], "sub-7");
    EXPECT_TRUE(l["error"].is_null());
  }
  EXPECT_EQ(lines[0]["result"]["blocks"], 1);  // height 1
  for (size_t i = 1; i < at; ++i) {  // quiet rounds while the blocks were mined
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["result"]["heartbeat"], (i - 1) % 2 == 0);
    EXPECT_EQ(lines[i]["result"]["blocks"], 0);
    EXPECT_EQ(lines[i]["result"]["from"], 2);
  }
  EXPECT_EQ(lines[at]["result"]["from"], 2);
  EXPECT_EQ(lines[at + 1]["result"]["heartbeat"], true);
  EXPECT_EQ(lines[at + 1]["result"]["from"], 3);
  EXPECT_EQ(lines[at + 2]["result"]["heartbeat"], false);
  EXPECT_EQ(lines[at + 2]["result"]["blocks"], 0);
  EXPECT_EQ(lines[at + 2]["result"]["from"], 3);
}

TEST(ScanSubscribe, FailedWriteEndsIt) {
  NodeFixture f(1);
  Shutdown shutdown;
  const rpc::RpcReq req = request("scan_subscribe", nullptr);
  // The writer refuses its first line, so the handler returns by itself and no second thread or
  // stop is needed. Unlike a requested stop, this end is reported as an error.
  auto r = handle_scan_subscribe(req, *f.node, [](const std::string&) { return false; }, shutdown, Timings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write failed");
}

TEST(MineOne, AppliesWithoutRaisingTheTipSignal) {
  NodeFixture f(3);
  const uint64_t signal_before = f.inner().tip_signal->value();
  const auto r = value_of(rpc::mine_one(*f.node, 0));
  ASSERT_TRUE(r) << r.error();
  NodeLock lock(*f.node);
  EXPECT_EQ((*r)["height"], 3);
  EXPECT_EQ((*r)["hash"], f.inner().chain.tip_hash().to_string());
  EXPECT_EQ((*r)["reward"], "6.00000000 TAVRO");
  EXPECT_EQ((*r)["difficulty"], f.inner().chain.blocks().back().header.difficulty);
  // The block is on the chain, yet neither the signal nor the count of found blocks has moved. A
  // caller that wants waiters to hear of the new tip must raise the signal itself.
  EXPECT_EQ(f.inner().tip_signal->value(), signal_before);
  EXPECT_EQ(f.inner().blocks_found->load(), 0u);
}

TEST(MineOne, RefusalsApplyNothing) {
  struct Case {
    const char* what;
    std::function<void(NodeInner&)> set_up;
    std::string text;
  };
  const Case cases[] = {
      {"no miner address", [](NodeInner& in) { in.miner_address.reset(); }, "mining not enabled on this node"},
      // The block would land on the placeholder and be lost when the load installs.
      {"loading", [](NodeInner& in) { in.loading = true; }, "chain is still loading from disk"},
      {"stopped before the search", [](NodeInner& in) { in.shutdown->request(); }, "node is shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own node, because a cleared address, a loading flag or a stop request
    // would carry over into the next one.
    NodeFixture f(2);
    c.set_up(f.inner());
    const auto r = rpc::mine_one(*f.node, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(f.inner().chain.block_count(), 2u);
  }
}

// At a difficulty no search would meet in a lifetime, only the node's stop ends it.
TEST(MineOne, StopEndsAHopelessSearch) {
  NodeFixture f(2);
  rpc::MineOneHooks hooks;
  hooks.before_search = [](consensus::BlockTemplate& t) { t.block.header.difficulty = UINT64_MAX; };
  std::thread stopper([&] {
    // The pause gives the search time to start, so the stop arrives in the middle of it. The
    // refusal case above covers a stop that was there beforehand, and both give the same text.
    std::this_thread::sleep_for(200ms);
    f.inner().shutdown->request();
  });
  const auto r = rpc::mine_one(*f.node, 0, hooks);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "node is shutting down");
  EXPECT_EQ(f.inner().chain.block_count(), 2u);
}

TEST(SubmitTx, RefusedBeforeAdmission) {
  NodeFixture f(2);
  const auto decode = call(*f.node, "submit_tx", nullptr).get<std::string>();
  EXPECT_TRUE(decode.starts_with("tx decode: ")) << decode;
  EXPECT_TRUE(call(*f.node, "submit_tx", {{"tx", {{"version", "x"}}}}).get<std::string>().starts_with("tx decode: "));
  // The same null parameters that gave a decode error now give the loading error, so loading is
  // checked before the transaction is read.
  f.inner().loading = true;
  EXPECT_EQ(call(*f.node, "submit_tx", nullptr), "chain is still loading from disk");
  EXPECT_EQ(call(*f.node, "scan_feed", nullptr), "chain is still loading from disk");
}

}  // namespace
}  // namespace quintaros::node
