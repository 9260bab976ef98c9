// Our Argon2id fill on every path this processor offers, against libargon2.
#include "crypto/detail/argon2_fill.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crypto/pow.h"
#include "support/vectors.h"
#include "types/bytes.h"

namespace quintaros::crypto::pow::detail {
namespace {

// Throws on malformed hex, so a damaged data file stops the test with the offending text instead
// of giving a wrong comparison.
types::Bytes hex(const std::string& s) {
  auto b = types::from_hex(s);
  if (!b) throw std::runtime_error("bad hex in test data: " + s);
  return *b;
}

std::string path_names() {
  std::string out;
  for (FillPath p : supported_fill_paths()) out += std::string(to_string(p)) + " ";
  return out;
}

// Computes the expected tag with libargon2 in a buffer of its own, so it shares no blocks with the
// fill under test. A refusal throws, because the callers pass only shapes that should be accepted.
types::Bytes reference_tag(const Argon2Input& in, size_t tag_len) {
  Argon2Memory memory(argon2_block_count(in.memory_kib, in.lanes));
  types::Bytes tag(tag_len);
  if (argon2id_into(memory, in, tag) != ARGON2_OK) throw std::runtime_error("libargon2 refused a test input");
  return tag;
}

TEST(Argon2Fill, PathsOnOffer) {
  // The list runs from the portable path, present on every processor, to the fastest one, so front
  // and back have fixed meanings.
  const auto paths = supported_fill_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), FillPath::portable);
  EXPECT_EQ(fastest_fill_path(), paths.back());
  RecordProperty("paths", path_names());
  // Having few paths is no failure, as it depends on the processor, but the output should show
  // that the others were not tested.
  if (paths.size() < 3) std::cout << "only these fill paths run here: " << path_names() << "\n";
}

// This vector also feeds in a secret and associated data, which the proof-of-work tags below leave
// empty.
TEST(Argon2Fill, Rfc9106VectorOnEveryPath) {
  const auto v = testing::load_vectors("argon2id.json")["rfc9106_argon2id"];
  const types::Bytes password = hex(v["password_hex"]), salt = hex(v["salt_hex"]), secret = hex(v["secret_hex"]),
              ad = hex(v["associated_data_hex"]);
  const Argon2Input in{.password = password,
                       .salt = salt,
                       .secret = secret,
                       .associated_data = ad,
                       .memory_kib = v["memory_kib"],
                       .passes = v["passes"],
                       .lanes = v["lanes"]};
  // One buffer serves every path in turn, so each later path starts on the blocks its predecessor
  // left.
  Argon2Memory memory(argon2_block_count(in.memory_kib, in.lanes));
  for (FillPath path : supported_fill_paths()) {
    SCOPED_TRACE(to_string(path));
    types::Bytes tag(v["tag_length"].get<size_t>());
    ASSERT_TRUE(argon2id_fill(memory, in, tag, path));
    EXPECT_EQ(types::to_hex(tag), v["tag"].get<std::string>());
  }
}

TEST(Argon2Fill, PowTagsOnEveryPath) {
  const auto v = testing::load_vectors("argon2id.json")["pow_shape"];
  const types::Bytes password = hex(v["password_hex"]), salt = hex(v["salt_hex"]);
  for (auto network : types::kAllNetworks) {
    const PowParams params = PowParams::for_network(network);
    // The tags are keyed by memory size written as text. A network whose size has no entry makes
    // at() throw, so new parameters need a new tag in the data file.
    const std::string expected = v["tags_by_memory_kib"].at(std::to_string(params.memory_kib));
    const Argon2Input in{.password = password,
                         .salt = salt,
                         .secret = {},
                         .associated_data = {},
                         .memory_kib = params.memory_kib,
                         .passes = 1,
                         .lanes = 1};
    Argon2Memory memory(argon2_block_count(in.memory_kib, 1));
    for (FillPath path : supported_fill_paths()) {
      SCOPED_TRACE(std::string(types::to_string(network)) + " " + std::string(to_string(path)));
      PowHash tag;
      ASSERT_TRUE(argon2id_fill(memory, in, tag, path));
      EXPECT_EQ(types::to_hex(tag), expected);
    }
  }
}

// Random shapes: memory in 1 KiB steps, 1-3 passes, mostly one lane as the proof of work
// uses, every input length class and tags on both sides of one BLAKE2b digest. One buffer
// big enough for all of them is reused without clearing, so every fill starts on the
// blocks of an unrelated earlier one.
TEST(Argon2Fill, RandomShapesMatchLibargon2OnEveryPath) {
  constexpr uint32_t kMaxKib = 64 * 1024;
  struct Shape {
    uint32_t memory_kib, passes, lanes;
  };
  // A fixed seed gives the same shapes on every run, so a case number in a failure can be
  // reproduced. Taking the remainder instead of a standard distribution keeps the sequence equal
  // across standard libraries too.
  std::mt19937_64 rng(0x51a2'0013);
  // Returns 0 to n - 1, so n must not be zero.
  auto below = [&](uint64_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<Shape> shapes;
  // The ends of the range, the three networks' sizes and sizes just off a slice boundary.
  for (uint32_t kib : {8u, 9u, 15u, 16u, 17u, 1023u, 1025u, 8191u, 32769u, kMaxKib})
    shapes.push_back({kib, kib > 8192 ? 1u : 1 + below(3), 1});
  // Ten shapes are fixed, so 290 random ones follow.
  while (shapes.size() < 300) {
    // One draw in five picks 1 to 4 lanes, and a quarter of those give 1 again, so about 15
    // percent of the random shapes have several lanes.
    const uint32_t lanes = below(5) == 0 ? 1 + below(4) : 1;
    // Most fills small; one in forty up to the full 64 MiB.
    const uint32_t top = below(40) == 0 ? kMaxKib : 2048;
    // Argon2 needs at least 8 blocks per lane, so small draws are raised: with 3 lanes, a draw of
    // 5 KiB becomes 24.
    shapes.push_back({std::max(8 * lanes, 1 + below(top)), 1 + below(3), lanes});
  }

  Argon2Memory memory(kMaxKib);
  // Starts the buffer non-zero, so a fill that wrongly relied on cleared memory would give a
  // different tag even in the first case.
  std::fill_n(memory.data(), memory.size_bytes(), uint8_t{0xa5});
  // A BLAKE2b digest has at most 64 bytes and Argon2 chains several for longer tags, so 64 and 65
  // sit on either side of that switch.
  const size_t tag_lengths[] = {16, 31, 32, 64, 65, 97, 128};
  for (size_t n = 0; n < shapes.size(); ++n) {
    const Shape& s = shapes[n];
    // Passwords have 0 to 299 bytes and salts 8 to 64, 8 being the shortest accepted. Secret and
    // associated data are mostly empty, and otherwise up to 32 bytes.
    types::Bytes password(below(300)), salt(8 + below(57)), secret(below(4) == 0 ? below(33) : 0),
        ad(below(4) == 0 ? below(33) : 0);
    for (types::Bytes* b : {&password, &salt, &secret, &ad}) std::generate(b->begin(), b->end(), [&] { return uint8_t(rng()); });
    // The ten fixed shapes keep a 32-byte tag; only the random ones vary it.
    const size_t tag_len = n < 10 ? 32 : tag_lengths[below(std::size(tag_lengths))];
    const Argon2Input in{.password = password,
                         .salt = salt,
                         .secret = secret,
                         .associated_data = ad,
                         .memory_kib = s.memory_kib,
                         .passes = s.passes,
                         .lanes = s.lanes};
    // Computed once per shape and shared by all paths, as the reference does not depend on the
    // path.
    const types::Bytes expected = reference_tag(in, tag_len);
    for (FillPath path : supported_fill_paths()) {
      // Records every size that defines the case, so a failure shows the whole shape and the path
      // without a debugger.
      SCOPED_TRACE(fmt::format("case {}: m={} t={} p={} |P|={} |S|={} |K|={} |X|={} T={} on {}", n, s.memory_kib,
                               s.passes, s.lanes, password.size(), salt.size(), secret.size(), ad.size(), tag_len,
                               to_string(path)));
      types::Bytes tag(tag_len);
      ASSERT_TRUE(argon2id_fill(memory, in, tag, path));
      ASSERT_EQ(types::to_hex(tag), types::to_hex(expected));
    }
  }
}

TEST(Argon2Fill, RefusesWhatArgon2Refuses) {
  const uint8_t salt[16] = {}, short_salt[7] = {};
  // Sixteen blocks for one lane is above the minimum of 8, which leaves room to break one rule at
  // a time.
  const Argon2Input good{
      .password = {}, .salt = salt, .secret = {}, .associated_data = {}, .memory_kib = 16, .passes = 1, .lanes = 1};
  struct Case {
    const char* name;
    Argon2Input in;
    size_t tag_len;
    size_t memory_kib;
  };
  // Changes a copy, so good stays valid for the other rows.
  auto with = [&](auto change) {
    Argon2Input in = good;
    change(in);
    return in;
  };
  // The last number is the size of the buffer handed in, apart from the memory the input asks for:
  // 15 against 16 is one block short. Three lanes need 3 * 8 = 24 blocks, more than the 16
  // requested. The accepted row must stay first, because the check below recognises it by its
  // address.
  const Case cases[] = {
      {"accepted as a control", good, 32, 16},
      {"salt below 8 bytes", with([&](Argon2Input& in) { in.salt = short_salt; }), 32, 16},
      {"tag below 16 bytes", good, 15, 16},
      {"memory one block short", good, 32, 15},
      {"no pass", with([](Argon2Input& in) { in.passes = 0; }), 32, 16},
      {"no lane", with([](Argon2Input& in) { in.lanes = 0; }), 32, 16},
      {"below 8 blocks per lane", with([](Argon2Input& in) { in.lanes = 3; }), 32, 16},
      {"below 8 blocks", with([](Argon2Input& in) { in.memory_kib = 7; }), 32, 16},
      {"2^24 lanes", with([](Argon2Input& in) { in.lanes = uint32_t{1} << 24; }), 32, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Argon2Memory memory(c.memory_kib);
    types::Bytes tag(c.tag_len);
    // Each path has to refuse by itself, and the control row shows that the refusals do not come
    // from the shared setup.
    for (FillPath path : supported_fill_paths())
      EXPECT_EQ(argon2id_fill(memory, c.in, tag, path), &c == &cases[0]) << to_string(path);
  }
}

}  // namespace
}  // namespace quintaros::crypto::pow::detail
