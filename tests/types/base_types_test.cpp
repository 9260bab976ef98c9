/*
 * Pins the exact texts and error kinds of the basic value types: hashes, amounts, network names,
 * genesis validation and error reports. Expected strings are written out in full, so a change of
 * wording, padding or check order shows up as a failure. The tests are independent and share no
 * state.
 */
#include <gtest/gtest.h>

#include "types/amount.h"
#include "types/error.h"
#include "types/genesis_config.h"
#include "types/hash256.h"
#include "types/network_id.h"

namespace quintaros::types {
namespace {

TEST(Hash256, FromHexCases) {
  struct Case {
    std::string text;
    std::optional<TypesError::Kind> error;
  };
  const std::string good(64, 'a');
  // An odd number of digits or a bad character is a hex error; an even run of good digits that is
  // not 32 bytes is a length error. So "abc" gives InvalidHex, while the empty text and 62 digits
  // give InvalidHashLength.
  const std::vector<Case> cases = {
      {good, std::nullopt},
      {std::string(32, 'A') + std::string(32, 'f'), std::nullopt},
      {"", TypesError::Kind::InvalidHashLength},
      {"abc", TypesError::Kind::InvalidHex},
      {std::string(62, '0'), TypesError::Kind::InvalidHashLength},
      {std::string(66, '0'), TypesError::Kind::InvalidHashLength},
      {std::string(63, '0') + "g", TypesError::Kind::InvalidHex},
      {std::string(63, '0') + " ", TypesError::Kind::InvalidHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = Hash256::from_hex(c.text);
    if (c.error) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().kind, *c.error);
    } else {
      ASSERT_TRUE(h);
    }
  }
}

TEST(Hash256, UpperCaseParsesAndDisplaysLower) {
  std::string upper = "00FF10AB" + std::string(56, 'C');
  auto h = Hash256::from_hex(upper);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->to_string(), "00ff10ab" + std::string(56, 'c'));
  // Honouring the width would put 16 spaces before the 64 digits.
  EXPECT_EQ(fmt::format("{:>80}", *h), h->to_string());  // width is ignored
}

TEST(Hash256, DebugText) {
  Hash256 h;
  h.bytes[0] = 1;
  h.bytes[31] = 255;
  EXPECT_EQ(h.debug_string(), "Hash256([1, " + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "0, ";
    return s;
  }() + "255])");
}

TEST(Amount, Display) {
  // One TAVRO is 100'000'000 units and the fraction is padded to eight digits. UINT64_MAX needs
  // all 20 digits kept, more than a double can hold.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {150'000'000, "1.50000000 TAVRO"},
      {0, "0.00000000 TAVRO"},
      {1, "0.00000001 TAVRO"},
      {UINT64_MAX, "184467440737.09551615 TAVRO"},
  };
  for (const auto& [darks, text] : cases) {
    EXPECT_EQ(Amount{darks}.to_string(), text);
    EXPECT_EQ(fmt::format("{:<40}", Amount{darks}), text);
  }
}

TEST(NetworkId, TextsDifferOnlyInCase) {
  for (NetworkId n : kAllNetworks) {
    std::string display = to_string(n);
    std::string debug = debug_string(n);
    ASSERT_EQ(display.size(), debug.size());
    EXPECT_NE(display[0], debug[0]);
    EXPECT_EQ(display.substr(1), debug.substr(1));
    EXPECT_EQ(network_from_name(display), n);
    // Names are matched by exact case, so the debug form must not parse.
    EXPECT_EQ(network_from_name(debug), std::nullopt);
  }
  EXPECT_EQ(Height{7}.debug_string(), "Height(7)");
}

TEST(TypesError, Messages) {
  EXPECT_EQ(TypesError::invalid_hex().to_string(), "invalid hex");
  EXPECT_EQ(TypesError::invalid_hash_length().to_string(), "hash must be 32 bytes");
  EXPECT_EQ(TypesError::premine_forbidden(2).to_string(), "fair launch violated: 2 genesis allocation(s)");
  EXPECT_EQ(TypesError::premine_forbidden(2).debug_string(), "PremineForbidden { count: 2 }");
  EXPECT_EQ(TypesError::identity_mismatch().to_string(), "coin identity mismatch");
  EXPECT_EQ(TypesError::supply_mismatch().to_string(), "max supply mismatch");
}

TEST(GenesisConfig, ValidationOrder) {
  auto g = GenesisConfig::for_network(NetworkId::Testnet);
  EXPECT_TRUE(g.validate());
  // Faults pile up and are not undone. With an allocation and a wrong supply the allocation is
  // reported; once the ticker is wrong too, identity comes first. The order is therefore identity,
  // allocations, supply.
  g.allocations.push_back({});
  g.max_supply_tavro = 1;
  EXPECT_EQ(g.validate().error(), TypesError::premine_forbidden(1));
  g.ticker = "XXX";
  EXPECT_EQ(g.validate().error(), TypesError::identity_mismatch());
}

TEST(ErrorChain, ReportLayout) {
  EXPECT_EQ(Error("boom").report(), "Error: boom");
  EXPECT_EQ(Error("root").context("loading chain").report(),
            "Error: loading chain\n\nCaused by:\n    root");
  // The newest context becomes the headline and the causes follow from the outside in. They are
  // numbered from 0 only when there are several; a lone cause is just indented, on each of its
  // lines.
  auto e = Error("disk full").context("writing blocks.bin").context("saving chain");
  EXPECT_EQ(e.report(),
            "Error: saving chain\n\nCaused by:\n    0: writing blocks.bin\n    1: disk full");
  EXPECT_EQ(Error("line one\nline two").context("ctx").report(),
            "Error: ctx\n\nCaused by:\n    line one\n    line two");
}

}  // namespace
}  // namespace quintaros::types
