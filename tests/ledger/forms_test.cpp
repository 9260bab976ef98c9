#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "ledger/aggregate.h"
#include "ledger/tx.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::ledger {
namespace {

using aggregate::BlockBody;
using tx::Input;
using tx::Transaction;

std::string sig_json(uint8_t r, uint8_t s) {
  auto arr = [](uint8_t v) {
    std::string out = "[";
    for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(v);
    return out + "]";
  };
  return fmt::format("{{\"r\":{},\"s\":{}}}", arr(r), arr(s));
}
std::string bytes_json(uint8_t v) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

TEST(InputForms, JsonAndBinary) {
  const std::string plain = fmt::format("{{\"commit\":{},\"sig\":{}}}", bytes_json(1), sig_json(2, 3));
  auto in = types::from_json<Input>(plain);
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->input_key);
  EXPECT_FALSE(in->key_sig);
  EXPECT_EQ(types::to_json_string(*in),
            fmt::format("{{\"commit\":{},\"sig\":{},\"input_key\":null,\"key_sig\":null}}", bytes_json(1), sig_json(2, 3)));
  EXPECT_EQ(types::to_binary(*in).size(), 98u);
  Input both = *in;
  both.input_key = Bytes32{};
  both.key_sig = crypto::SchnorrSig{};
  EXPECT_EQ(types::to_binary(both).size(), 194u);
  EXPECT_EQ(types::from_binary<Input>(types::to_binary(both)), both);

  struct Case {
    std::string text, error;
  };
  const std::vector<Case> refusals = {
      {fmt::format("{{\"sig\":{}}}", sig_json(2, 3)), "missing field `commit`"},
      {fmt::format("[{}]", bytes_json(1)), "invalid length 1, expected struct Input with 4 elements"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto r = types::from_json<Input>(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  EXPECT_EQ(types::from_json<Input>(fmt::format("[{},{}]", bytes_json(1), sig_json(2, 3))), in);
}

TEST(TransactionForms, RoundTripOfARealTransaction) {
  testing::ChainFixture f;
  std::vector<testing::Coin> coins;
  f.coinbase_tx(1, 1000, false, &coins);
  const Transaction t = f.spend_tx(coins, {990}, {.kernel_offset = true, .fee = 10});
  const std::string text = types::to_json_string(t);
  EXPECT_EQ(text.find("{\"version\":2,\"inputs\":"), 0u);
  auto back = types::from_json<Transaction>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->txid(), t.txid());
  auto missing = types::from_json<Transaction>("{\"inputs\":[],\"outputs\":[],\"kernels\":[]}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `version`"), std::string::npos);
}

TEST(BlockBodyForms, JsonAndBinary) {
  auto body = types::from_json<BlockBody>("{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"extra\":{\"a\":[1]}}");
  ASSERT_TRUE(body);
  EXPECT_EQ(types::to_json_string(*body),
            "{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"stealth_offset\":null,\"kernel_offset\":null}");
  EXPECT_EQ(types::from_json<BlockBody>("[[],[],[]]"), body);
  auto short_array = types::from_json<BlockBody>("[[],[]]");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().to_string().find("invalid length 2, expected struct BlockBody with 5 elements"),
            std::string::npos);
  auto twice = types::from_json<BlockBody>("{\"inputs\":[],\"inputs\":[],\"outputs\":[],\"kernels\":[]}");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `inputs`"), std::string::npos);

  testing::ChainFixture f;
  const BlockBody real = f.next_body({});
  EXPECT_EQ(types::from_binary<BlockBody>(types::to_binary(real)), real);
  EXPECT_EQ(types::from_json<BlockBody>(types::to_json_string(real)), real);
}

}  // namespace
}  // namespace quintaros::ledger
