// Adopting a new tip: every way a block reaches the chain saves it the same way, logs a
// failed save once, and leaves the placeholder of a background load unwritten.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>

#include "node/miner.h"
#include "node/node_fixture.h"
#include "node/peers/peer_loop.h"
#include "node/rpc/chain_methods.h"
#include "p2p/codec.h"
#include "net/line_reader.h"
#include "storage/chain_fixture.h"
#include "storage/fault_env.h"
#include "types/log.h"

namespace quintaros::node::test_support {
namespace {


// The process log on standard output, errors only, installed once for this binary.
void log_errors() {
  static std::once_flag once;
  std::call_once(once, [] { types::install_logging(types::LogSettings{types::LogFilter({{"", types::LogLevel::Error}}), false}); });
}

// Feeds `msgs` to the message loop of one session of `f` until they run out.
void feed(NodeFixture& f, const std::vector<p2p::PeerMsg>& msgs) {
  std::string text;
  for (const auto& m : msgs) text += *p2p::encode_line(m, false);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  net::OwnedFd mine(sv[0]);
  auto session = f.inner().sessions->insert("out:peer:1", net::OwnedFd(sv[1]), true, false);
  auto reader = net::LineReader::from_memory(types::as_bytes(text));
  (void)peer_io_loop(reader, *session, f.job(), "peer:1", 0);
  f.inner().sessions->remove(session->key());
}

std::vector<consensus::Block> source_blocks(uint64_t from, uint64_t count) {
  return storage::test_support::devnet_chain(24).blocks_from(from, count);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The disk is full when a block is accepted: whichever way the block came, the save
// fails once, the error names the file and the system's error, and it is logged at
// ERROR once and kept for status.
TEST(AdoptTip, AFailedSaveAfterAnAcceptedBlockIsLoggedAtErrorWithTheFile) {
  log_errors();
  struct Case {
    const char* way;
    std::function<void(NodeFixture&)> deliver;
    uint64_t blocks_after;
  };
  const Case cases[] = {
      {"a block from a peer", [](NodeFixture& f) { feed(f, {p2p::PeerMsg{p2p::BlockMsg{source_blocks(0, 1).front()}}}); },
       1},
      {"a download page", [](NodeFixture& f) { feed(f, {p2p::PeerMsg{p2p::Blocks{source_blocks(0, 8)}}}); }, 8},
      {"the node's miner",
       [](NodeFixture& f) {
         f.inner().mining_enabled->store(true);
         Shutdown shutdown;
         EXPECT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::Applied);
       },
       1},
      {"\"mine_one\"", [](NodeFixture& f) { EXPECT_TRUE(rpc::mine_one(*f.node, 1)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    testing::FaultEnv disk;
    NodeFixture f(0, &disk);
    f.clock->set_unix(storage::test_support::time_at(30));
    ASSERT_TRUE(f.inner().persist());
    disk.failure = std::make_error_code(std::errc::no_space_on_device);
    disk.crash_at = disk.calls + 1;  // every write from here on

    ::testing::internal::CaptureStdout();
    c.deliver(f);
    const std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(f.inner().chain.block_count(), c.blocks_after);
    ASSERT_TRUE(f.inner().last_save_error);
    const std::string error = *f.inner().last_save_error;
    EXPECT_TRUE(error.starts_with(f.dir.path().string() + "/")) << error;
    EXPECT_TRUE(error.ends_with(": No space left on device (os error 28)")) << error;
    EXPECT_EQ(count_of(log, " ERROR "), 1u) << log;
    EXPECT_EQ(count_of(log, "persist: " + error + "\n"), 1u) << log;
  }
}

// During a background load the chain in memory is a placeholder: a tip adopted then
// changes the node state but never the chain file being loaded.
TEST(AdoptTip, NothingIsSavedWhileTheChainLoads) {
  NodeFixture f(0);
  f.clock->set_unix(storage::test_support::time_at(30));
  ASSERT_TRUE(f.inner().persist());
  NodeInner& in = f.inner();
  in.loading = true;
  const auto block = source_blocks(0, 1).front();
  ASSERT_TRUE(in.chain.apply_block_inner(block, in.now(), std::nullopt));
  const auto tips = in.tip_counter->load();
  in.adopt_tip(TipChange{.applied = std::span(&block, 1), .expire_pool_at = in.now()});
  EXPECT_EQ(in.tip_counter->load(), tips + 1);
  const auto meta = in.store.read_meta(f.dir.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->block_count, 0u);
  in.loading = false;
  in.adopt_tip(TipChange{.raise_tip_signal = false});
  EXPECT_EQ(in.store.read_meta(f.dir.path())->block_count, 1u);
}

}  // namespace
}  // namespace quintaros::node::test_support
