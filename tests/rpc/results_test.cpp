// Every RPC result record: the value, its exact JSON (the text writer's declared order
// must be the ascending order a generic value writes, since the node writes through a
// generic value and the clients read text), and the refusals a client sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "rpc/chain_results.h"
#include "rpc/node_results.h"
#include "rpc/rpc_error.h"
#include "types/json_partial.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::rpc {
namespace {

// A text the reader must turn down, with the complete message expected, position included.
struct Refusal {
  std::string text;
  std::string error;
};

// Takes one record through both writers and both readers, so a field left out of either path or
// declared out of order fails here. The json argument is the expected output and also the input of
// the two reads. A fatal failure leaves only this function; the calling test goes on to its next
// record.
template <class T>
void check_record(const T& value, const std::string& json, const std::vector<Refusal>& refusals) {
  EXPECT_EQ(types::to_json_string(value), json);
  // nlohmann::json keeps object keys sorted, so this dump is ascending however the record declares
  // its fields. Together with the line above, it forces the declared order to be ascending as
  // well.
  EXPECT_EQ(types::to_json_value(value).dump(), json) << "declared order differs from ascending order";
  auto text = types::from_json<T>(json);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, value);
  // The generic-value reader is a separate path from the text reader and must give the same
  // record.
  auto parsed = types::from_json_value<T>(nlohmann::json::parse(json));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, value);
  // Refusals go through the text reader alone, since their messages carry a line and column.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    auto refused = types::from_json<T>(r.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), r.error);
  }
}

// 64 hex digits spell 32 bytes, so these equal what a hash filled with 0xaa, 0xbb or 0xcc prints.
// The tests that build blocks and outputs from raw bytes rely on that.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

TEST(RpcResults, SubmitTx) {
  // A missing field is noticed at the closing brace, the 17th character of {"accepted":true}. A
  // value of the wrong type is reported at its last character: "yes" with its quotes fills columns
  // 13 to 17.
  check_record(SubmitTxResult{true, kHashA}, R"({"accepted":true,"txid":")" + kHashA + R"("})",
               {{R"({"accepted":true})", "missing field `txid` at line 1 column 17"},
                {R"({"accepted":"yes","txid":"x"})", "invalid type: string \"yes\", expected a boolean at line 1 column 17"}});
}

TEST(RpcResults, MineOne) {
  // -1 is an integer but outside u64, so the message says "invalid value" where a string would
  // give "invalid type".
  check_record(MineOneResult{60, kHashA, 3, "6.00000000 TAVRO"},
               R"({"difficulty":60,"hash":")" + kHashA + R"(","height":3,"reward":"6.00000000 TAVRO"})",
               {{R"({"difficulty":60,"hash":"x","height":-1,"reward":"r"})",
                 "invalid value: integer `-1`, expected u64 at line 1 column 39"},
                {R"({"difficulty":60,"hash":"x","height":1})", "missing field `reward` at line 1 column 39"}});
}

TEST(RpcResults, Banner) {
  // The line every node answers, whatever its network or state.
  check_record(BannerResult{"QUINTAROSCOIN", "90000000 TAVRO", 8, "Money that refuses to snitch."},
               R"({"coin":"QUINTAROSCOIN","max_supply":"90000000 TAVRO","protocol":8,"tagline":"Money that refuses to snitch."})",
               {{R"({"coin":"QUINTAROSCOIN"})", "missing field `max_supply` at line 1 column 24"}});
}

TEST(RpcResults, VerifySupply) {
  // 150,000,000 darks at 10^8 to the coin are the 1.50000000 of the text form. The quoted digits
  // in the refusal are not converted to a number.
  check_record(VerifySupplyResult{"1.50000000 TAVRO", 150'000'000, true},
               R"({"circulating":"1.50000000 TAVRO","circulating_darks":150000000,"ok":true})",
               {{R"({"circulating":"1","circulating_darks":"150000000","ok":true})",
                 "invalid type: string \"150000000\", expected u64 at line 1 column 50"}});
}

TEST(RpcResults, UtxoRoot) {
  // A null in a required text field is a type error at that value, not a missing field.
  check_record(UtxoRootResult{12, kHashA, kHashB},
               R"({"blocks":12,"kernel_sum":")" + kHashA + R"(","utxo_root":")" + kHashB + R"("})",
               {{R"({"blocks":12,"kernel_sum":null,"utxo_root":"x"})",
                 "invalid type: unit value, expected a string at line 1 column 30"}});
}

TEST(RpcResults, Peers) {
  check_record(PeersResult{kHashA, {"203.0.113.5:17893", "[2001:db8::1]:17893"}},
               R"({"genesis":")" + kHashA + R"(","peers":["203.0.113.5:17893","[2001:db8::1]:17893"]})",
               {{R"({"genesis":"x","peers":"203.0.113.5:17893"})",
                 "invalid type: string \"203.0.113.5:17893\", expected a sequence at line 1 column 42"}});
  // An empty list is still written, as [], and reads back as an empty list.
  check_record(PeersResult{kHashA, {}}, R"({"genesis":")" + kHashA + R"(","peers":[]})", {});
}

// Sets 35 members and leaves nine at their defaults, so the expected JSON also pins those
// defaults: dandelion true, load_total 0, last_save_error null and so on. Changing a default in
// StatusResult changes that text.
StatusResult sample_status() {
  StatusResult s;
  s.best_peer_height = 41;
  s.blocks = 43;
  s.blocks_found = 2;
  s.burned_fees = 5000;
  s.circulating = 25'800'000'000;
  s.difficulty = 60;
  s.fork_rewind = 7;
  s.genesis = kHashA;
  s.hashes_total = 900;
  s.hashrate = 12;
  s.kernels = 44;
  s.known_peers = 3;
  s.last_dial_error = "connection refused";
  s.live_peers = 1;
  s.max_supply = 90'000'000;
  s.mempool = 4;
  // Equals circulating plus burned_fees: 25,800,000,000 + 5,000.
  s.minted = 25'800'005'000;
  s.mining = true;
  s.mining_idle = "no template";
  s.mining_threads = 2;
  s.network = "devnet";
  // Given out of order on purpose of the check: the JSON lists "other" before "quintaros/2.0.1".
  s.peer_versions = {{"quintaros/2.0.1", 1}, {"other", 2}};
  s.peers = 1;
  s.protocol_version = 8;
  s.reachable_nodes = 1;
  s.supply_invariant_ok = true;
  s.ticker = "TAVRO";
  s.tip = kHashB;
  // Heights count from 0, so 43 blocks end at height 42.
  s.tip_height = 42;
  s.tip_time = 1'700'000'000;
  // This is 2^128 - 1, far past what a 64-bit JSON integer holds, which is why the work travels as
  // text.
  s.total_work = "340282366920938463463374607431768211455";
  s.tx_count = 45;
  s.utxo_root = kHashC;
  s.utxos = 46;
  s.wire_version = 6;
  return s;
}

TEST(RpcResults, Status) {
  const std::string json =
      R"({"best_peer_height":41,"blocks":43,"blocks_found":2,"burned_fees":5000,"circulating":25800000000,)"
      R"("dandelion":true,"difficulty":60,"fork_rewind":7,"genesis":")" + kHashA +
      R"(","hashes_total":900,"hashrate":12,"kernels":44,"known_peers":3,"last_dial_error":"connection refused",)"
      R"("last_save_error":null,"live_peers":1,"load_total":0,"loading":false,"max_supply":90000000,"mempool":4,"mining":true,)"
      R"("mining_idle":"no template","mining_threads":2,"minted":25800005000,"network":"devnet",)"
      R"("peer_versions":{"other":2,"quintaros/2.0.1":1},"peers":1,"protocol_version":8,"prune_height":0,)"
      R"("pruned":false,"reachable_nodes":1,"reorg_in_flight":false,"stalled_on_fork":false,)"
      R"("supply_invariant_ok":true,"ticker":"TAVRO","tip":")" + kHashB +
      R"(","tip_height":42,"tip_time":1700000000,"tor_proxy":false,)"
      R"("total_work":"340282366920938463463374607431768211455","tx_count":45,"utxo_root":")" + kHashC +
      R"(","utxos":46,"wire_version":6})";
  // The first refusal lacks nearly every field, yet -1 is what gets reported, because values are
  // checked as they are read and missing fields only at the end. A list in place of a map is
  // refused before its bracket is consumed, hence column 17, the colon. With several fields
  // missing, the first in declared order is named.
  check_record(sample_status(), json,
               {{R"({"best_peer_height":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
                {R"({"peer_versions":[]})", "invalid type: sequence, expected a map at line 1 column 17"},
                {R"({"blocks":1})", "missing field `best_peer_height` at line 1 column 12"}});
  // The partial-read test below builds its presence mask from the same count, so a new status
  // member means changing both.
  EXPECT_EQ(nlohmann::json::parse(json).size(), 44u);

  // After a checkpoint bootstrap the counts are null, and so is a dial error never seen.
  StatusResult unknown = sample_status();
  // An empty optional in this record is written as null and its key stays, unlike the header
  // summaries below, which drop the key.
  unknown.kernels.reset();
  unknown.tx_count.reset();
  unknown.last_dial_error.reset();
  unknown.last_save_error = "blocks.bin: No space left on device";
  const std::string nulls = types::to_json_string(unknown);
  EXPECT_NE(nulls.find(R"("kernels":null,)"), std::string::npos);
  // Matching both neighbours in one search ties the null to the dial error and the text to the
  // save error.
  EXPECT_NE(nulls.find(R"("last_dial_error":null,"last_save_error":"blocks.bin: No space left on device",)"),
            std::string::npos);
  EXPECT_NE(nulls.find(R"("tx_count":null,)"), std::string::npos);
  // Null has to read back as an empty optional for the records to be equal.
  auto back = types::from_json<StatusResult>(nulls);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, unknown);
}

TEST(RpcResults, HeadersLongAndShortForm) {
  HeaderSummary long_form{60, kHashA, 7, 1, 2, 3, kHashB, 600'000'000, 1'700'000'007, kHashC};
  // Each {} is an empty optional: inputs, kernels, outputs, reward and utxo_root. Their keys are
  // left out of the JSON, which runs from "height" straight to "prev_hash".
  HeaderSummary short_form{60, kHashA, 7, {}, {}, {}, kHashB, {}, 1'700'000'007, {}};
  const std::string long_json = R"({"difficulty":60,"hash":")" + kHashA +
                                R"(","height":7,"inputs":1,"kernels":2,"outputs":3,"prev_hash":")" + kHashB +
                                R"(","reward":600000000,"time":1700000007,"utxo_root":")" + kHashC + R"("})";
  const std::string short_json =
      R"({"difficulty":60,"hash":")" + kHashA + R"(","height":7,"prev_hash":")" + kHashB + R"(","time":1700000007})";
  // The refused text also lacks inputs, kernels, outputs and reward, but those may be absent, so
  // the first field to complain about is time.
  check_record(long_form, long_json,
               {{R"({"difficulty":60,"hash":"x","height":7,"prev_hash":"y"})", "missing field `time` at line 1 column 55"}});
  check_record(short_form, short_json, {});
  // One list may mix the two forms, since each header is read by the keys it has.
  check_record(HeadersResult{500, {long_form, short_form}, true, 900},
               R"({"first_height":500,"headers":[)" + long_json + "," + short_json +
                   R"(],"pruned":true,"tip_height":900})",
               {{R"({"first_height":500,"headers":{},"pruned":true,"tip_height":900})",
                 "invalid type: map, expected a sequence at line 1 column 30"}});
}

TEST(RpcResults, HeaderSummariesOfABlockAndOfACompactHeader) {
  // Only the fields the summary copies are set; the block need not be valid for this conversion.
  consensus::Block b;
  b.header.height = 7;
  b.header.difficulty = 60;
  b.header.timestamp_unix = 1'700'000'007;
  b.header.reward_darks = 600'000'000;
  b.header.prev_hash.bytes.fill(0xbb);
  b.header.utxo_root.fill(0xcc);
  // Three different counts, so that swapping inputs, kernels and outputs in the summary would
  // show.
  b.body.inputs.resize(1);
  b.body.kernels.resize(2);
  b.body.outputs.resize(3);
  const HeaderSummary l = HeaderSummary::of(b);
  // The hash is taken from the block itself, as it depends on the whole header and has no fixed
  // text to compare with.
  EXPECT_EQ(l, (HeaderSummary{60, b.hash().to_string(), 7, 1, 2, 3, kHashB, 600'000'000, 1'700'000'007, kHashC}));
  // A compact header yields no body counts, reward or output root, so those stay empty. Its hash
  // must still be that of the full block.
  const HeaderSummary s = HeaderSummary::of(consensus::CompactHeader::of(b.header));
  EXPECT_EQ(s, (HeaderSummary{60, b.hash().to_string(), 7, {}, {}, {}, kHashB, {}, 1'700'000'007, {}}));
}

TEST(RpcResults, ScanChunk) {
  // 255 is the largest view_tag a u8 holds; the refusal below tries 256, one more.
  const ScanOutput out{true, kHashA, kHashB, 5, kHashC, "", 1'700'000'005, 255};
  const std::string out_json = R"({"coinbase":true,"commit":")" + kHashA + R"(","ephemeral_pk":")" + kHashB +
                               R"(","height":5,"output_pk":")" + kHashC +
                               R"(","payload":"","timestamp":1700000005,"view_tag":255})";
  check_record(out, out_json,
               {{R"({"coinbase":true,"commit":"a","ephemeral_pk":"b","height":5,"output_pk":"c","payload":"",)"
                 R"("timestamp":1,"view_tag":256})",
                 "invalid value: integer `256`, expected u8 at line 1 column 117"}});
  // The refused text shows that list elements are checked one by one: the error points at the 1
  // inside "spent", column 125. Reading stops there, before tip_height, where null would be
  // accepted.
  check_record(ScanChunk{1000, 1, 1000, kHashA, false, {out}, true, 1000, {kHashB}, 1200},
               R"({"available_from":1000,"blocks":1,"from":1000,"genesis":")" + kHashA +
                   R"(","heartbeat":false,"outputs":[)" + out_json + R"(],"pruned":true,"scanned_to":1000,"spent":[")" +
                   kHashB + R"("],"tip_height":1200})",
               {{R"({"available_from":0,"blocks":0,"from":0,"genesis":"x","heartbeat":false,"outputs":[],)"
                 R"("pruned":false,"scanned_to":0,"spent":[1],"tip_height":null})",
                 "invalid type: integer `1`, expected a string at line 1 column 125"}});
  // A chain with no block at all has no tip height.
  check_record(ScanChunk{0, 0, 0, kHashA, false, {}, false, 0, {}, std::nullopt},
               R"({"available_from":0,"blocks":0,"from":0,"genesis":")" + kHashA +
                   R"(","heartbeat":false,"outputs":[],"pruned":false,"scanned_to":0,"spent":[],"tip_height":null})",
               {});
}

TEST(RpcResults, ScanHeartbeat) {
  // This record has no available_from or pruned key, unlike ScanChunk. Its genesis may be null, so
  // the refused text gets past that member and fails on the quoted "true", which is not taken as a
  // boolean.
  check_record(ScanHeartbeat{0, 3, kHashA, true, {}, 3, {}, 2},
               R"({"blocks":0,"from":3,"genesis":")" + kHashA +
                   R"(","heartbeat":true,"outputs":[],"scanned_to":3,"spent":[],"tip_height":2})",
               {{R"({"blocks":0,"from":3,"genesis":null,"heartbeat":"true"})",
                 "invalid type: string \"true\", expected a boolean at line 1 column 54"}});
  // An unreadable node state: no genesis and no tip to report.
  check_record(ScanHeartbeat{0, 3, std::nullopt, true, {}, 3, {}, std::nullopt},
               R"({"blocks":0,"from":3,"genesis":null,"heartbeat":true,"outputs":[],"scanned_to":3,"spent":[],"tip_height":null})",
               {});
}

TEST(RpcResults, BlocksPage) {
  // A page is a bare array with no wrapping object. Only the empty page goes through check_record,
  // which demands identical text from both writers; the filled page is checked by reading it back.
  check_record(BlocksPage{}, "[]", {{"[7]", "invalid type: integer `7`, expected struct Block at line 1 column 2"}});
  // A page goes out as a generic value, so each block's keys ascend ("body" first);
  // clients read it in either order.
  consensus::Block b;
  b.header.height = 9;
  const std::string sorted = types::to_json_value(BlocksPage{b}).dump();
  EXPECT_TRUE(sorted.starts_with(R"([{"body":{"inputs":[],"kernel_offset":)")) << sorted;
  // The first text comes from the generic value, the second from the text writer in declared
  // order. Both must give the same page.
  for (const std::string& text : {sorted, types::to_json_string(BlocksPage{b})}) {
    auto page = types::from_json<BlocksPage>(text);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(*page, BlocksPage{b});
  }
}

TEST(RpcResults, ScanOutputOfAnOutput) {
  crypto::Output o;
  o.features = crypto::OutputFeature::Coinbase;
  o.commit.bytes.fill(0xaa);
  o.ephemeral_pk.fill(0xbb);
  o.output_pk.fill(0xcc);
  o.view_tag = 9;
  // Payload bytes become two lower-case hex digits each with the leading zero kept, so 0x01, 0xfe
  // reads "01fe".
  o.payload = {0x01, 0xfe};
  // Height and time are not part of an output; the caller passes them in, here 5 and 77.
  EXPECT_EQ(ScanOutput::of(o, 5, 77), (ScanOutput{true, kHashA, kHashB, 5, kHashC, "01fe", 77, 9}));
  // The feature decides the coinbase flag: Coinbase gives true, Plain false. The keys and the view
  // tag stay as set above.
  o.features = crypto::OutputFeature::Plain;
  o.payload.clear();
  EXPECT_EQ(ScanOutput::of(o, 5, 77), (ScanOutput{false, kHashA, kHashB, 5, kHashC, "", 77, 9}));
}

// A client reads what a node of another version gives: each member on its own, one of
// another type or out of range counting as absent, the others still read.
TEST(RpcResults, ClientsReadEachMemberOnItsOwn) {
  using S = StatusResult;
  struct Case {
    const char* text;
    // Whether has() should report each member as read. Null depends on the member's type: for the
    // optional kernels it counts as present, for genesis and loading as absent. A float such as
    // 5.0 is no u64, so that tip_height is absent too.
    bool genesis, tip_height, kernels, loading;
    uint64_t tip;  // the value read, the default when absent
  };
  const Case cases[] = {
      {R"({"genesis":"g","tip_height":5,"kernels":null,"loading":true})", true, true, true, true, 5},
      {R"({"genesis":"g","tip_height":5,"extra":[1,{"a":2}]})", true, true, false, false, 5},
      {R"({"genesis":7,"tip_height":5.0,"kernels":"3","loading":"yes"})", false, false, false, false, 0},
      {R"({"genesis":null,"tip_height":-1,"kernels":-2,"loading":null})", false, false, false, false, 0},
      {R"({"tip_height":18446744073709551615})", false, true, false, false, UINT64_MAX},
      {R"({"tip_height":18446744073709551616})", false, false, false, false, 0},
      {R"({})", false, false, false, false, 0},
      {R"([{"genesis":"g","tip_height":5}])", false, false, false, false, 0},
      {R"("status")", false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Input that is not an object, such as the list or the plain string, raises no error and gives
    // a record of defaults with nothing present.
    const auto s = types::read_partial<S>(nlohmann::json::parse(c.text));
    EXPECT_EQ(s.has(&S::genesis), c.genesis);
    EXPECT_EQ(s.has(&S::tip_height), c.tip_height);
    EXPECT_EQ(s.has(&S::kernels), c.kernels);
    EXPECT_EQ(s.has(&S::loading), c.loading);
    EXPECT_EQ(s.value.tip_height, c.tip);
    EXPECT_EQ(s.value.genesis, c.genesis ? "g" : "");
    EXPECT_EQ(s.value.loading, c.loading);
    // No case gives kernels a usable number: it is null, of the wrong type, negative or missing.
    // The value is empty each time, so only has() can tell a null that was sent from a member that
    // was not read.
    EXPECT_FALSE(s.value.kernels.has_value());
    // Members no case names keep their defaults.
    EXPECT_TRUE(s.value.dandelion);
    EXPECT_FALSE(s.has(&S::dandelion));
  }
  // A whole result reads as the record reader reads it.
  const auto whole = types::read_partial<S>(types::to_json_value(sample_status()));
  EXPECT_EQ(whole.value, sample_status());
  // One presence bit per member, 44 low bits set. Optionals sent as null, such as last_save_error,
  // set their bit too.
  EXPECT_EQ(whole.present, (uint64_t{1} << 44) - 1);
  // Nested records are read whole: one bad output makes the list absent.
  const auto chunk = types::read_partial<ScanChunk>(nlohmann::json::parse(
      R"({"heartbeat":false,"tip_height":9,"outputs":[{"coinbase":"no"}],"spent":["x"]})"));
  // The output's coinbase is the text "no", so the whole list is dropped rather than that one
  // entry. The spent list beside it still reads.
  EXPECT_FALSE(chunk.has(&ScanChunk::outputs));
  EXPECT_TRUE(chunk.has(&ScanChunk::spent));
  EXPECT_EQ(chunk.value.tip_height, 9u);
  EXPECT_EQ(chunk.value.spent, std::vector<std::string>{"x"});
  // Only the members asked for are read; the others keep their defaults.
  const auto some = types::read_partial<ScanChunk>(
      nlohmann::json::parse(R"({"heartbeat":true,"tip_height":9,"spent":["x"],"from":4})"), &ScanChunk::heartbeat,
      &ScanChunk::tip_height);
  EXPECT_TRUE(some.value.heartbeat);
  EXPECT_EQ(some.value.tip_height, 9u);
  // "spent" and "from" are in the text and well formed, but were not named in the call, so has()
  // is false for them just as for missing members.
  EXPECT_FALSE(some.has(&ScanChunk::spent));
  EXPECT_TRUE(some.value.spent.empty());
  EXPECT_FALSE(some.has(&ScanChunk::from));
  EXPECT_EQ(some.value.from, 0u);
}

TEST(RpcErrors, KindsAndTexts) {
  struct Case {
    RpcError error;
    RpcErrorKind kind;
    std::string text;
  };
  // Most factories fix both the kind and the wording, with the argument placed into it:
  // pruned(1000) ends in "height 1000". refused and failed pass their text through unchanged. A
  // kind can cover several causes, as Failed does for no_template and failed, so the text is what
  // tells those apart.
  const Case cases[] = {
      {RpcError::unknown_method("Status"), RpcErrorKind::UnknownMethod, "unknown method Status"},
      {RpcError::tx_decode("invalid type: null, expected struct Transaction"), RpcErrorKind::BadParams,
       "tx decode: invalid type: null, expected struct Transaction"},
      {RpcError::loading(), RpcErrorKind::Loading, "chain is still loading from disk"},
      {RpcError::pruned(1000), RpcErrorKind::Pruned, "this node is pruned; bodies start at height 1000"},
      {RpcError::mining_not_enabled(), RpcErrorKind::NotEnabled, "mining not enabled on this node"},
      {RpcError::shutting_down(), RpcErrorKind::Stopping, "node is shutting down"},
      {RpcError::no_template(), RpcErrorKind::Failed, "could not build a block template"},
      {RpcError::refused("coinbase transactions are not relayed"), RpcErrorKind::Refused,
       "coinbase transactions are not relayed"},
      {RpcError::failed("ledger: malformed kernel excess sum"), RpcErrorKind::Failed,
       "ledger: malformed kernel excess sum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The kind's name is printed only when the comparison fails.
    EXPECT_EQ(c.error.kind, c.kind) << kind_name(c.error.kind);
    EXPECT_EQ(c.error.text, c.text);
  }
}

}  // namespace
}  // namespace quintaros::rpc
