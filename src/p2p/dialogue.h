// What the dialling side says on a connected peer stream: the hello exchange, paged block
// requests and the two announcements. The answering side lives in the node runtime.
//
//   PeerStream s(std::move(dialed.socket));                  // socket + its one reader
//   auto info = handshake(s, local);                          // HandshakeInfo or NetError
//   auto page = request_blocks(s, info->height + 1, 128);     // same reader: nothing lost
//   peer_io_loop(s, ...)                                      // (node) still the same reader
//
// A connection has one buffered reader for its whole life (PeerStream keeps it beside
// the socket): lines a peer sends right behind hello_ok or behind the last page (an
// introducer's peers message, an announcement) wait in it for the next reader.
//
// Nothing here sets time-outs: the socket's own read and write time-outs apply. Failures
// (NetError):
//   handshake       Other: the peer's error text (cleaned, at most 256 bytes)
//                   InvalidData "expected hello_ok", the wire-version text,
//                   "network mismatch", "genesis mismatch" (judged in that order)
//   request_blocks  InvalidData "peer returned more blocks than requested",
//                   "unexpected block height {}, expected {}", "block response height
//                   overflow", "expected blocks" (64 messages without a page);
//                   Other: the peer's error text
//   all             the codec's and the socket's errors
// No operation changes shared state; after a failure the stream stays with the caller.
//
// Thread rules: a PeerStream belongs to one thread; announcements on a live session are
// made under the session's stream lock so that inv_block and block stay together.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/blocks.h"
#include "ledger/tx.h"
#include "p2p/codec.h"
#include "net/line_reader.h"
#include "net/socket.h"
#include "types/hash256.h"
#include "types/network_id.h"

namespace quintaros::p2p {

// The wire version this node speaks and requires.
inline constexpr uint32_t WIRE_VERSION = 6;
// Sent in every hello.
inline constexpr std::string_view kAgent = "quintarosd/2.0.1";
// Where the wire-version refusal sends people.
inline constexpr std::string_view kReleaseSite = "https://quintaroscoin.org/download";
// At most this many messages while waiting for one page.
inline constexpr size_t kMessagesPerPage = 64;

// "wire version mismatch — peer speaks v{peer}, we speak v6. One of us needs the current
// release from <site>": the text of both sides' refusals.
std::string wire_mismatch_text(uint32_t peer_wire);

// A connected socket and the one buffered reader of its lines.
struct PeerStream {
  explicit PeerStream(net::OwnedFd s, size_t buffer = net::LineReader::kDefaultBuffer)
      : socket(std::move(s)), reader(socket.get(), buffer) {}
  PeerStream(PeerStream&&) = default;
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;
  PeerStream& operator=(PeerStream&&) = delete;

  int fd() const { return socket.get(); }

  net::OwnedFd socket;
  net::LineReader reader;  // reads socket.get(); moves with it
};

// What our hello says about us.
struct LocalChain {
  types::NetworkId network = types::NetworkId::Devnet;
  types::Hash256 genesis;
  uint64_t height = 0;
  types::Hash256 tip;
  uint16_t listen_port = 0;  // the port we advertise; 0: none
  bool pruned = false;
  uint64_t first_height = 0;  // the lowest height whose block we hold
};

// The hello of LocalChain: wire 6, hashes as lower-case hex, our agent, compact true.
Hello make_hello(const LocalChain& local);

// What the dialling side learns from hello_ok.
struct HandshakeInfo {
  std::string tip;  // as the peer wrote it (unchecked)
  uint64_t height = 0;
  uint64_t first_height = 0;
  bool pruned = false;
  bool compact = false;  // the peer reads compact lines: the session's mode
  bool operator==(const HandshakeInfo&) const = default;
};

// Writes our hello (plain) and judges the one reply line.
std::expected<HandshakeInfo, net::NetError> handshake(PeerStream& stream, const LocalChain& local);

// Blocks from `from_height` on, at most `count`, in pages: each get_blocks (plain) asks for
// what is still missing, until the count is reached or the peer sends an empty page.
// Lines that do not decode as messages and messages of other kinds are skipped, at most
// 64 per page. On failure nothing collected is returned. Each page is read on `threads`
// threads (read_msg).
std::expected<std::vector<consensus::Block>, net::NetError> request_blocks(PeerStream& stream, uint64_t from_height,
                                                                           uint64_t count, size_t threads = 1);

// tx {tx} in the given mode. Reads nothing.
net::NetResult broadcast_tx_mode(int fd, const ledger::tx::Transaction& tx, bool compact);
// inv_block {hash, height} then block {block}; the block is not sent when the first
// write fails. Reads nothing.
net::NetResult broadcast_block_mode(int fd, const consensus::Block& block, bool compact);

}  // namespace quintaros::p2p
