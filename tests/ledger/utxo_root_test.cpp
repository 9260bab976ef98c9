// The kept root after every kind of change, against merkle_fold over leaves written out
// from the hash formats: at sizes around each power of two, at both leaf versions, on
// one thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "crypto/hash.h"
#include "leaf_reference.h"
#include "ledger/utxo.h"

namespace quintaros::ledger::utxo {
namespace {

using test_support::expected_root;

// A set under test with random commitments (the root does not need them to decode).
struct Model {
  UtxoSet set;
  std::mt19937_64 rng;
  uint64_t height = 0;

  explicit Model(uint64_t seed) : rng(seed) {}

  types::Bytes32 random_key(uint8_t first) {
    types::Bytes32 k;
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    k[0] = first;
    return k;
  }
  void add(const types::Bytes32& k) {
    ++height;
    ASSERT_TRUE(set.insert(k, UtxoEntry{random_key(0x42), height, height % 3 == 0}));
  }
  void add_random() {
    types::Bytes32 k;
    do {
      k = random_key(static_cast<uint8_t>(1 + rng() % 254));
    } while (set.contains(k));
    add(k);
  }
  // The i-th present key, i counted from the smallest.
  types::Bytes32 key_at(size_t i) const {
    auto it = set.entries().begin();
    std::advance(it, static_cast<ptrdiff_t>(i));
    return it->first;
  }
  void remove_at(size_t i) {
    if (set.empty()) return;
    ASSERT_TRUE(set.remove(key_at(std::min(i, set.size() - 1))).has_value());
  }
  size_t random_index() { return set.empty() ? 0 : static_cast<size_t>(rng() % set.size()); }
  // `count` keys right after the i-th present key (counting up from it, past those
  // taken), so that every leaf after them moves by `count`.
  void add_after(size_t i, int count) {
    types::Bytes32 k = set.empty() ? random_key(0x80) : key_at(std::min(i, set.size() - 1));
    for (int j = 0; j < count; ++j) {
      do {
        for (int b = 31; b >= 0 && ++k[static_cast<size_t>(b)] == 0; --b) {
        }
      } while (set.contains(k));
      add(k);
    }
  }
};

struct Pattern {
  std::string name;
  std::function<void(Model&)> step;
};

// Keys below 0x01.. and above 0xfe.. sort before and after every random one.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> list = {
      {"insert first", [](Model& m) { m.add(m.random_key(0x00)); }},
      {"insert last", [](Model& m) { m.add(m.random_key(0xff)); }},
      {"insert anywhere", [](Model& m) { m.add_random(); }},
      {"remove first", [](Model& m) { m.remove_at(0); }},
      {"remove last", [](Model& m) { m.remove_at(m.set.size()); }},
      {"remove anywhere", [](Model& m) { m.remove_at(m.random_index()); }},
      {"two inserts and a removal",
       [](Model& m) {
         m.add_random();
         m.add_random();
         m.remove_at(m.random_index());
       }},
      {"twenty inserts and ten removals",
       [](Model& m) {
         for (int i = 0; i < 20; ++i) m.add_random();
         for (int i = 0; i < 10; ++i) m.remove_at(m.random_index());
       }},
      {"remove and put back", [](Model& m) {
         if (m.set.empty()) return;
         const types::Bytes32 k = m.key_at(m.random_index());
         const UtxoEntry e = *m.set.get(k);
         m.set.remove(k);
         m.set.insert(k, e);
       }},
  };
  return list;
}

// Changes placed so that the leaves between and after them move by chosen amounts: even
// shifts let the levels above keep their nodes (as far up as the shift stays even), odd
// ones do not, and a shift back to zero keeps everything past it.
const std::vector<Pattern>& shift_patterns() {
  static const std::vector<Pattern> list = {
      {"two inserted together", [](Model& m) { m.add_after(m.random_index(), 2); }},
      {"four inserted together", [](Model& m) { m.add_after(m.random_index(), 4); }},
      {"eight before the first",
       [](Model& m) {
         for (int i = 0; i < 8; ++i) m.add(m.random_key(0x00));
       }},
      {"two removed together",
       [](Model& m) {
         const size_t i = m.random_index();
         m.remove_at(i);
         m.remove_at(i);
       }},
      {"an insert and a removal further on",
       [](Model& m) {
         const size_t i = m.random_index();
         m.add_after(i, 1);
         m.remove_at(i + 2 + m.random_index() / 2);
       }},
      {"a removal and an insert further on",
       [](Model& m) {
         const size_t i = m.random_index();
         m.remove_at(i);
         m.add_after(i + m.random_index() / 2, 1);
       }},
      {"three inserted and one removed further on",
       [](Model& m) {
         const size_t i = m.random_index();
         m.add_after(i, 3);
         m.remove_at(i + 4 + m.random_index() / 2);
       }},
      {"one replaced in place",
       [](Model& m) {
         const size_t i = m.random_index();
         m.remove_at(i);
         m.add_after(i == 0 ? 0 : i - 1, 1);
       }},
      {"the last leaves replaced",
       [](Model& m) {
         m.remove_at(m.set.size());
         m.remove_at(m.set.size());
         m.add(m.random_key(0xff));
       }},
      {"inserted and removed again",
       [](Model& m) {
         const types::Bytes32 k = m.random_key(0x80);
         m.add(k);
         m.set.remove(k);
       }},
      {"more changes than the log keeps",
       [](Model& m) {
         const types::Bytes32 k = m.random_key(0x80);
         const size_t times = std::max<size_t>(600, m.set.size());
         for (size_t i = 0; i < times; ++i) {
           m.add(k);
           m.set.remove(k);
         }
         m.add_random();
       }},
      {"forty changes in random order", [](Model& m) {
         for (int i = 0; i < 40; ++i) {
           if (m.rng() % 2 == 0) {
             m.add_random();
           } else {
             m.remove_at(m.random_index());
           }
         }
       }},
  };
  return list;
}

std::vector<size_t> sizes_around_powers_of_two(size_t max_log) {
  std::vector<size_t> out{0, 1, 2, 3};
  for (size_t k = 2; k <= max_log; ++k) {
    const size_t p = size_t{1} << k;
    out.insert(out.end(), {p - 1, p, p + 1});
  }
  return out;
}

// Each step's root on one thread and, from a copy made before it (so the copy refolds
// the same change), on four: both equal the fold of the entries as they now stand.
void check_steps(Model& m, const Pattern& p, bool v3, int steps) {
  for (int s = 0; s < steps; ++s) {
    SCOPED_TRACE("step " + std::to_string(s) + " at " + std::to_string(m.set.size()) + " leaves");
    p.step(m);
    const UtxoSet copy = m.set;
    const Hash256 want = expected_root(m.set, v3);
    ASSERT_EQ(m.set.root_with(v3, 1), want);
    ASSERT_EQ(copy.root_with(v3, 4), want);
    // The kept root answers again without a change in between.
    ASSERT_EQ(m.set.root_with(v3), want);
  }
}

TEST(KeptRoot, EveryPatternAtSizesAroundPowersOfTwo) {
  for (bool v3 : {false, true}) {
    for (size_t n : sizes_around_powers_of_two(13)) {
      for (const Pattern& p : patterns()) {
        SCOPED_TRACE(p.name + ", " + std::to_string(n) + " leaves, v" + (v3 ? "3" : "2"));
        Model m(n * 31 + (v3 ? 7 : 0));
        m.set.set_leaf_v2(v3);
        for (size_t i = 0; i < n; ++i) m.add_random();
        ASSERT_EQ(m.set.root_with(v3), expected_root(m.set, v3));
        check_steps(m, p, v3, 3);
      }
    }
  }
}

// From four chunks the refold runs on the workers; a change near the front refolds all
// of it, near the end only the last chunk and the levels above.
TEST(KeptRoot, EveryPatternOnWorkersAroundFourChunks) {
  for (size_t n : {4 * kRootChunk - 1, 4 * kRootChunk, 4 * kRootChunk + 1, 8 * kRootChunk + 1}) {
    for (const Pattern& p : patterns()) {
      const bool v3 = n % 2 == 0;
      SCOPED_TRACE(p.name + ", " + std::to_string(n) + " leaves");
      Model m(n);
      m.set.set_leaf_v2(v3);
      for (size_t i = 0; i < n; ++i) m.add_random();
      check_steps(m, p, v3, 2);
    }
  }
}

// Where the shifted leaves keep their parents, at every size class and on the workers.
TEST(KeptRoot, ShiftedLeavesKeepTheirParents) {
  std::vector<size_t> sizes = sizes_around_powers_of_two(13);
  sizes.insert(sizes.end(), {4 * kRootChunk - 1, 4 * kRootChunk + 1, 8 * kRootChunk + 3});
  for (size_t n : sizes) {
    for (const Pattern& p : shift_patterns()) {
      const bool v3 = n % 3 == 0;
      SCOPED_TRACE(p.name + ", " + std::to_string(n) + " leaves, v" + (v3 ? "3" : "2"));
      Model m(n * 17 + 1);
      m.set.set_leaf_v2(v3);
      for (size_t i = 0; i < n; ++i) m.add_random();
      ASSERT_EQ(m.set.root_with(v3), expected_root(m.set, v3));
      check_steps(m, p, v3, 3);
    }
  }
}

// Down to nothing one removal at a time and back up, the kept levels carried through
// every size on the way.
TEST(KeptRoot, ShrinkToEmptyAndGrowAgain) {
  Model m(5);
  for (int i = 0; i < 70; ++i) m.add_random();
  while (!m.set.empty()) {
    m.remove_at(m.random_index());
    ASSERT_EQ(m.set.root_with(false), expected_root(m.set, false)) << m.set.size() << " leaves";
  }
  EXPECT_EQ(m.set.root_with(false), Hash256());
  for (int i = 0; i < 70; ++i) {
    m.add_random();
    ASSERT_EQ(m.set.root_with(false), expected_root(m.set, false)) << m.set.size() << " leaves";
  }
}

// A change of leaf version refolds everything; the other version is answered afresh
// without touching the kept levels; changes before the first root are folded too.
TEST(KeptRoot, LeafVersionChangesAndUncachedAnswers) {
  Model m(11);
  for (int i = 0; i < 3000; ++i) m.add_random();
  const Hash256 v2 = m.set.root_with(false);
  EXPECT_EQ(m.set.root_with(true, 4), expected_root(m.set, true));
  EXPECT_EQ(m.set.root_with(false), v2);
  m.set.set_leaf_v2(true);
  EXPECT_EQ(m.set.root_with(true), expected_root(m.set, true));
  m.add_random();
  m.remove_at(5);
  m.set.set_leaf_v2(false);
  m.add_random();
  EXPECT_EQ(m.set.root_with(false), expected_root(m.set, false));
  EXPECT_EQ(m.set.root_with(true), expected_root(m.set, true));
}

// A copy keeps its own levels: the original and the copy change apart and each root
// follows its own entries.
TEST(KeptRoot, CopiesFoldApart) {
  Model a(3);
  for (int i = 0; i < 5000; ++i) a.add_random();
  (void)a.set.root_with(false);
  Model b(4);
  b.set = a.set;
  a.remove_at(10);
  b.add(b.random_key(0x00));
  EXPECT_EQ(a.set.root_with(false), expected_root(a.set, false));
  EXPECT_EQ(b.set.root_with(false), expected_root(b.set, false));
}

}  // namespace
}  // namespace quintaros::ledger::utxo

namespace quintaros::ledger::utxo {
namespace {

// A fold handed on is kept only by a set of as many leaves under the same version, and
// only when it was complete; the set it came from refolds from the start.
TEST(KeptRoot, FoldHandedToASetWithTheSameEntries) {
  Model a(21);
  for (int i = 0; i < 9000; ++i) a.add_random();
  (void)a.set.root_with(false);
  UtxoSet b = a.set;
  UtxoSet grown = a.set;
  grown.insert(a.random_key(0x00), UtxoEntry{});
  grown.insert(a.random_key(0x00), UtxoEntry{});
  UtxoSet other_version = a.set;
  other_version.set_leaf_v2(true);

  const types::Bytes32 k = a.random_key(0x00);
  a.add(k);
  b.insert(k, *a.set.get(k));
  const Hash256 want = expected_root(a.set, false);
  ASSERT_EQ(a.set.root_with(false, 4), want);

  EXPECT_FALSE(grown.adopt_fold(a.set.release_fold()));
  EXPECT_FALSE(b.adopt_fold(a.set.release_fold())) << "released twice: the second is incomplete";
  EXPECT_EQ(a.set.root_with(false), want);
  EXPECT_FALSE(other_version.adopt_fold(a.set.release_fold()));
  EXPECT_EQ(a.set.root_with(false), want);
  EXPECT_TRUE(b.adopt_fold(a.set.release_fold()));
  EXPECT_EQ(b.root_with(false), want);
  EXPECT_EQ(a.set.root_with(false), want);
  EXPECT_EQ(grown.root_with(false), expected_root(grown, false));
  EXPECT_EQ(b, a.set);
}

}  // namespace
}  // namespace quintaros::ledger::utxo
