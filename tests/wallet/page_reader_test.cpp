#include "wallet/page_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "support/scripted_node.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::wallet {
namespace {

using testing::coinbase;
using testing::FakeChain;
using testing::pay;
using testing::Reply;

// Blocks that use every member of the block form: inputs with and without the binding
// pair, kernels with and without the stealth pair, offsets present and null.
FakeChain varied_chain() {
  const auto to = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{3}).address();
  FakeChain chain;
  chain.add_block({coinbase(to, 600), pay(to, 5, "memo")});
  auto& b = chain.add_block({pay(to, 7)}, {chain.blocks()[0].body.outputs[0].commit, crypto::Commitment{}});
  b.body.inputs[0].input_key = types::Bytes32{};
  b.body.inputs[0].input_key->fill(9);
  b.body.inputs[0].key_sig = crypto::SchnorrSig{};
  crypto::TxKernel plain;
  plain.fee_darks = 1000;
  plain.lock_height = 18'446'744'073'709'551'615u;
  crypto::TxKernel stealth = plain;
  stealth.feature = crypto::KernelFeature::Coinbase;
  stealth.stealth_excess = types::Bytes32{};
  stealth.stealth_excess->fill(255);
  stealth.stealth_sig = crypto::SchnorrSig{};
  b.body.kernels = {plain, stealth};
  b.body.stealth_offset = types::Bytes32{};
  chain.add_block({});
  return chain;
}

std::string reply_of(const nlohmann::json& result) { return Reply::result(result).lines[0]; }

// The first occurrence of `from` replaced; the text unchanged when there is none, which
// the case then notices by reading as the node form.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

// Each text is read by both readers. The page reader either reads it or leaves it to
// the general reader; when it reads, the general reader must give the same value.
TEST(PageReader, ReadsTheNodesFormAndLeavesTheRestToTheRecordReader) {
  FakeChain chain = varied_chain();
  const nlohmann::json page = chain.page(0, 128);
  const std::string node = reply_of(page);
  enum class Expect { Both, GeneralOnly, Neither };
  struct Case {
    std::string name;
    std::string text;
    Expect expect;
  };
  auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json p = page;
    edit(p);
    return reply_of(p);
  };
  std::string declared_order = "{\"result\":[";
  for (size_t i = 0; i < chain.blocks().size(); ++i)
    declared_order += (i ? "," : "") + types::to_json_string(chain.blocks()[i]);
  declared_order += "],\"error\":null,\"id\":1}\n";

  const std::vector<Case> cases = {
      {"the node's form", node, Expect::Both},
      {"pretty, with white space everywhere", nlohmann::json{{"result", page}, {"error", nullptr}, {"id", 1}}.dump(2) + "\n",
       Expect::Both},
      {"keys in declared order", declared_order, Expect::Both},
      {"a block and a header as arrays",
       edited([](nlohmann::json& p) {
         nlohmann::json h = nlohmann::json::array();
         for (const char* k : {"version", "height", "prev_hash", "utxo_root", "kernel_sum", "body_root",
                               "timestamp_unix", "difficulty", "nonce", "reward_darks"})
           h.push_back(p[1]["header"][k]);
         p[1] = nlohmann::json::array({h, p[1]["body"]});
       }),
       Expect::Both},
      {"an input as a short array", edited([](nlohmann::json& p) {
         auto& in = p[1]["body"]["inputs"][1];
         in = nlohmann::json::array({in["commit"], in["sig"]});
       }),
       Expect::Both},
      {"unknown scalar members", edited([](nlohmann::json& p) {
         p[0]["note"] = "x";
         p[0]["body"]["outputs"][0]["flag"] = true;
         p[0]["header"]["size"] = 12;
         p[1]["nothing"] = nullptr;
       }),
       Expect::Both},
      {"a missing defaulted member", edited([](nlohmann::json& p) { p[0]["body"]["outputs"][1].erase("view_tag"); }),
       Expect::Both},
      {"the largest 64-bit number", replace_first(node, "\"nonce\":0", "\"nonce\":18446744073709551615"), Expect::Both},
      {"a refusal", reply_of(nullptr).replace(reply_of(nullptr).find("\"error\":null"), 12, "\"error\":\"busy\""),
       Expect::Both},
      {"an empty page", reply_of(nlohmann::json::array()), Expect::Both},
      {"an unknown member holding a list", edited([](nlohmann::json& p) { p[0]["extra"] = {1, 2}; }),
       Expect::GeneralOnly},
      {"an escape in a string", replace_first(node, "\"plain\"", "\"pl\\u0061in\""), Expect::GeneralOnly},
      {"a variant written as an object", replace_first(node, "\"coinbase\"", "{\"coinbase\":null}"),
       Expect::GeneralOnly},
      {"a non-ASCII unknown text", edited([](nlohmann::json& p) { p[0]["note"] = "\u00e9t\u00e9"; }),
       Expect::GeneralOnly},
      {"a repeated member", replace_first(node, "\"height\":0", "\"height\":0,\"height\":0"), Expect::Neither},
      {"a missing member", edited([](nlohmann::json& p) { p[0]["header"].erase("nonce"); }), Expect::Neither},
      {"a byte of 256", edited([](nlohmann::json& p) { p[0]["body"]["outputs"][0]["payload"][3] = 256; }),
       Expect::Neither},
      {"a byte of 1000", edited([](nlohmann::json& p) { p[0]["body"]["outputs"][0]["view_tag"] = 1000; }),
       Expect::Neither},
      {"a leading zero", replace_first(node, "\"nonce\":0", "\"nonce\":00"), Expect::Neither},
      {"a fraction", replace_first(node, "\"difficulty\":1", "\"difficulty\":1.0"), Expect::Neither},
      {"an exponent", replace_first(node, "\"difficulty\":1", "\"difficulty\":1e0"), Expect::Neither},
      {"a sign", replace_first(node, "\"difficulty\":1", "\"difficulty\":-1"), Expect::Neither},
      {"past 64 bits", replace_first(node, "\"nonce\":0", "\"nonce\":18446744073709551616"), Expect::Neither},
      {"a short commitment", edited([](nlohmann::json& p) { p[0]["body"]["outputs"][0]["commit"].erase(0); }),
       Expect::Neither},
      {"a long commitment", edited([](nlohmann::json& p) { p[0]["body"]["outputs"][0]["commit"].push_back(1); }),
       Expect::Neither},
      {"a trailing comma", node.substr(0, node.size() - 3) + ",]}\n", Expect::Neither},
      {"trailing characters", node + "x", Expect::Neither},
      {"a control character in a string", replace_first(node, "\"plain\"", "\"pl\tain\""), Expect::Neither},
      {"an unknown variant", replace_first(node, "\"plain\"", "\"fancy\""), Expect::Neither},
      {"cut short", node.substr(0, node.size() / 2), Expect::Neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compact = read_page_compact(c.text);
    const auto general = types::from_json<PageReply>(c.text);
    // A count given ahead of the reading must be the page's length.
    if (const auto count = count_page_blocks(c.text); count && general && general->result) {
      EXPECT_EQ(*count, general->result->size());
    }
    EXPECT_EQ(compact.has_value(), c.expect == Expect::Both);
    EXPECT_EQ(general.has_value(), c.expect != Expect::Neither) << (general ? "" : general.error().to_string());
    if (compact && general) {
      EXPECT_EQ(*compact, *general);
    }
  }
  // The node's form reads as the blocks it was made of.
  const auto read = read_page_compact(node);
  ASSERT_TRUE(read && read->result);
  EXPECT_EQ(*read->result, chain.blocks());
  EXPECT_FALSE(read->error);
}

// The same agreement over damaged copies of a page (a fixed seed, so a failure repeats):
// single bytes replaced, inserted or removed where they matter most to both readers.
TEST(PageReader, DamagedPagesNeverReadDifferently) {
  FakeChain chain = varied_chain();
  const std::string node = reply_of(chain.page(0, 2));
  constexpr std::string_view kBytes = "0123456789,:[]{}\" \\-.eE+nulltrue\t\x01\xc3";
  std::mt19937 rng(19);
  size_t compact_reads = 0, general_reads = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = node;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % text.size();
      const char b = kBytes[rng() % kBytes.size()];
      switch (rng() % 3) {
        case 0: text[at] = b; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        default: text.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(text);
    const auto general = types::from_json<PageReply>(text);
    general_reads += general.has_value();
    if (const auto compact = read_page_compact(text)) {
      ++compact_reads;
      ASSERT_TRUE(general.has_value()) << "read by the page reader alone";
      ASSERT_EQ(*compact, *general);
    }
    if (const auto count = count_page_blocks(text); count && general && general->result) {
      ASSERT_EQ(*count, general->result->size());
    }
  }
  // Enough of the damage is harmless (a digit for a digit) that both readers are used.
  EXPECT_GT(compact_reads, 100u);
  EXPECT_GT(general_reads, compact_reads);
}

// The count that lets sync request the next page before this one is read: right for
// every reply that is a page, none for every other reply, and none wherever an escape
// could hide a bracket or a key.
TEST(PageReader, CountsTheBlocksOfAPageWithoutReadingThem) {
  FakeChain chain = varied_chain();
  const std::string node = reply_of(chain.page(0, 128));
  struct Case {
    std::string name;
    std::string text;
    std::optional<size_t> count;
  };
  const std::vector<Case> cases = {
      {"the node's form", node, 3},
      {"one block", reply_of(chain.page(2, 1)), 1},
      {"an empty page", reply_of(nlohmann::json::array()), 0},
      {"white space", nlohmann::json{{"result", chain.page(0, 2)}, {"error", nullptr}}.dump(1), 2},
      {"members in the node's order", "{\"result\":[1,[2,3],{\"a\":[4]}],\"error\":null,\"id\":1}", 3},
      {"brackets inside strings", "{\"result\":[\"[\",\"]}\",\",\"],\"id\":\"]\"}", 3},
      {"a refusal", "{\"error\":\"busy\",\"id\":1,\"result\":null}", std::nullopt},
      {"a refusal beside a list", "{\"error\":\"busy\",\"result\":[1]}", std::nullopt},
      {"no result", "{\"error\":null,\"id\":1}", std::nullopt},
      {"result twice", "{\"result\":[1],\"result\":[1,2]}", std::nullopt},
      {"result not a list", "{\"result\":{\"a\":1}}", std::nullopt},
      {"an escaped key", "{\"res\\u0075lt\":[1,2],\"result\":[1]}", std::nullopt},
      {"an escape in a block", "{\"result\":[\"\\\"]\",1]}", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
      {"cut short", node.substr(0, node.size() / 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_page_blocks(c.text), c.count);
  }
}

}  // namespace
}  // namespace quintaros::wallet
