// A process saving a growing chain is killed at random points; every time, the data
// directory must load, to a prefix of what was being saved, no shorter than the last
// save that returned. The saved sequence appends blocks, then switches to a heavier
// branch (a rewrite) and appends again, in both encodings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "chain_fixture.h"
#include "store_fixture.h"
#include "storage/chain_store.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using consensus::Chain;

Chain prefix_of(const Chain& chain, uint64_t n) {
  auto out = Chain::new_fair(chain.network());
  for (uint64_t h = 0; h < n; ++h) (void)out->apply_stored_block(chain.blocks()[h]);
  return std::move(*out);
}

bool is_prefix(const Chain& loaded, const Chain& of) {
  const uint64_t n = loaded.block_count();
  return n <= of.block_count() && (n == 0 || loaded.tip_hash() == *of.hash_at(n - 1));
}

int iterations() {
  const char* v = std::getenv("QUINTAROS_CRASH_ITERATIONS");
  return v ? std::atoi(v) : 200;
}

TEST(ChainStoreCrash, AKilledSaverAlwaysLeavesALoadablePrefix) {
  const Chain& a = test_support::devnet_chain(10);
  Chain b = prefix_of(a, 5);
  test_support::extend_to(b, test_support::Wallet::from_byte(3), 16, false, 11);
  std::vector<Chain> states;
  for (uint64_t n = 1; n <= 10; ++n) states.push_back(prefix_of(a, n));
  for (uint64_t n = 12; n <= 16; ++n) states.push_back(prefix_of(b, n));

  std::mt19937_64 rng(::testing::UnitTest::GetInstance()->random_seed());
  int mid_save_kills = 0;
  for (int i = 0; i < iterations(); ++i) {
    SCOPED_TRACE(i);
    testing::TempDir dir;
    if (i % 2) std::ofstream(dir.path() / "blocks.jsonl");
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      ChainStore store = test_support::test_store();
      for (const Chain& s : states) {
        if (!store.save(dir.path(), s)) ::_exit(3);
        const char one = 1;
        if (::write(acks[1], &one, 1) != 1) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(acks[1]);
    // Wait for a random number of finished saves, then spin a random while into the next.
    const size_t wait_for = std::uniform_int_distribution<size_t>(0, states.size() - 1)(rng);
    size_t acked = 0;
    char c;
    while (acked < wait_for && ::read(acks[0], &c, 1) == 1) ++acked;
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng));
    for (auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    while (::read(acks[0], &c, 1) == 1) ++acked;  // saves that returned before the kill
    ::close(acks[0]);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the saver failed: " << WEXITSTATUS(status);
    if (WIFSIGNALED(status) && acked < states.size()) ++mid_save_kills;

    auto loaded = test_support::test_store().load_or_new(dir.path(), types::NetworkId::Devnet);
    ASSERT_TRUE(loaded) << "after " << acked << " saves: " << loaded.error().message;
    const uint64_t floor = acked == 0 ? 0 : states[acked - 1].block_count();
    EXPECT_GE(loaded->block_count(), floor);
    EXPECT_TRUE(is_prefix(*loaded, a) || is_prefix(*loaded, b)) << loaded->block_count();
    // And the directory takes the next save and trusts it.
    ASSERT_TRUE(test_support::test_store().save(dir.path(), states.back()));
    EXPECT_TRUE(test_support::test_store().is_own_file_trusted(dir.path()));
  }
  RecordProperty("mid_save_kills", mid_save_kills);
  EXPECT_GT(mid_save_kills, iterations() / 2);
}

}  // namespace
}  // namespace quintaros::storage
