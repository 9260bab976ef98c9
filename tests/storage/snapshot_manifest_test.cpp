/*
 * Pins the manifest's JSON form in both directions: one sample must serialise to an exact string
 * and parse back to an equal value, then a table of hand-written texts fixes what the parser
 * accepts, defaults or refuses.
 */
#include "storage/snapshot_manifest.h"

#include <gtest/gtest.h>

namespace quintaros::storage {
namespace {

TEST(SnapshotManifest, ExactTextAndReadRules) {
  const SnapshotManifest m{1, types::NetworkId::Devnet, "ab", "cd", 7, codec::Format::Binary};
  const std::string text =
      "{\n  \"v\": 1,\n  \"network\": \"devnet\",\n  \"genesis\": \"ab\",\n  \"tip\": \"cd\",\n  \"blocks\": 7,\n"
      "  \"format\": \"binary\"\n}";
  EXPECT_EQ(manifest_json(m), text);
  EXPECT_EQ(parse_manifest(text), m);

  // Has no braces and no version, so a case can put its own "v" in front and add keys behind; the
  // accepted cases use 9 to match json_default.
  const std::string base = R"("network":"testnet","genesis":"","tip":"","blocks":3)";
  SnapshotManifest json_default{9, types::NetworkId::Testnet, "", "", 3, codec::Format::Json};
  struct Case {
    std::string name;
    std::string text;
    std::optional<SnapshotManifest> want;
  };
  // 4294967296 is 2^32, which would wrap to 0 if narrowed unchecked to 32 bits. "Devnet" is
  // refused though "devnet" parses above, so case matters in network names.
  const std::vector<Case> cases = {
      {"format defaults to json", "{\"v\":9," + base + "}", json_default},
      {"unknown keys ignored", "{\"v\":9,\"note\":{\"a\":[1]}," + base + "}  \n", json_default},
      {"missing blocks", R"({"v":1,"network":"testnet","genesis":"","tip":""})", std::nullopt},
      {"negative version", "{\"v\":-1," + base + "}", std::nullopt},
      {"version beyond 32 bits", "{\"v\":4294967296," + base + "}", std::nullopt},
      {"unknown network", R"({"v":1,"network":"Devnet","genesis":"","tip":"","blocks":3})", std::nullopt},
      {"unknown format", "{\"v\":1," + base + ",\"format\":\"xml\"}", std::nullopt},
      {"repeated key", "{\"v\":1,\"v\":1," + base + "}", std::nullopt},
      {"trailing text", "{\"v\":1," + base + "} x", std::nullopt},
      {"not JSON", "snapshot", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_manifest(c.text), c.want);
  }
}

}  // namespace
}  // namespace quintaros::storage
