/*
 * Runs the dialling side's exchanges: a hello with one reply line, block requests repeated page by
 * page, and announcements that wait for no answer. Replies are read through the stream's own
 * reader, so bytes buffered behind one reply are there for the next call. The handshake comes
 * first, because its result tells the caller whether later announcements may be compact. The
 * functions keep no state between calls.
 */
#include "p2p/dialogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "p2p/peer_text.h"

namespace quintaros::p2p {
namespace {

using net::NetError;

// The peer's own refusal text, cleaned before anyone logs or keeps it.
NetError peer_error(const ErrorMsg& e) { return NetError::other(clean_error_text(e.message)); }

}  // namespace

std::string wire_mismatch_text(uint32_t peer_wire) {
  return fmt::format("wire version mismatch \u2014 peer speaks v{}, we speak v{}. One of us needs the current release from {}",
                     peer_wire, WIRE_VERSION, kReleaseSite);
}

// The values fill Hello by position, so their order must follow its fields. The closing true says
// that we read compact lines.
Hello make_hello(const LocalChain& local) {
  return Hello{WIRE_VERSION,
               local.network,
               local.genesis.to_string(),
               local.height,
               local.tip.to_string(),
               std::string(kAgent),
               local.listen_port,
               local.pruned,
               local.first_height,
               true};
}

std::expected<HandshakeInfo, NetError> handshake(PeerStream& stream, const LocalChain& local) {
  // Sent plain because only the reply tells whether the peer reads compact lines.
  if (auto w = write_msg_mode(stream.fd(), PeerMsg{make_hello(local)}, false); !w) return std::unexpected(w.error());
  auto reply = read_msg(stream.reader);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested before the check for hello_ok, so the caller sees the peer's reason for refusing rather
  // than a complaint about the message kind.
  if (const auto* e = reply->get_if<ErrorMsg>()) return std::unexpected(peer_error(*e));
  const auto* ok = reply->get_if<HelloOk>();
  if (ok == nullptr) return std::unexpected(NetError::invalid_data("expected hello_ok"));
  if (ok->wire != WIRE_VERSION) return std::unexpected(NetError::invalid_data(wire_mismatch_text(ok->wire)));
  if (ok->network != local.network) return std::unexpected(NetError::invalid_data("network mismatch"));
  // Compared as text, so the peer must write the hash exactly as to_string does.
  if (ok->genesis != local.genesis.to_string()) return std::unexpected(NetError::invalid_data("genesis mismatch"));
  return HandshakeInfo{ok->tip, ok->height, ok->first_height, ok->pruned, ok->compact};
}

std::expected<std::vector<consensus::Block>, NetError> request_blocks(PeerStream& stream, uint64_t from_height,
                                                                      uint64_t count, size_t threads) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<consensus::Block> out;
  // The cap keeps a huge count from allocating memory before any block has arrived; larger results
  // grow as pages come in.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1024)));
  uint64_t next = from_height;
  for (;;) {
    // This cannot wrap, because the loop goes on only while fewer than count blocks are held.
    // Starting at 101 with count 300, a page of 128 leads to a second request for 172 blocks from
    // 229.
    const uint64_t want = count - out.size();
    if (auto w = write_msg_mode(stream.fd(), PeerMsg{GetBlocks{next, want}}, false); !w) {
      return std::unexpected(w.error());
    }
    // Points into msg, which is therefore declared outside the waiting loop and is not assigned
    // again while the page is in use.
    Blocks* page = nullptr;
    PeerMsg msg;
    for (size_t seen = 0; page == nullptr; ++seen) {
      // Skipped lines count as well, since continue still advances seen. After 64 reads without a
      // page the request fails before a 65th.
      if (seen == kMessagesPerPage) return std::unexpected(NetError::invalid_data("expected blocks"));
      auto m = read_msg_or_failure(stream.reader, std::nullopt, threads);
      if (!m) {
        if (m.error().read_on) continue;  // a line that is no message is skipped while waiting for a page
        return std::unexpected(std::move(m.error().error));
      }
      msg = std::move(*m);
      if (const auto* e = msg.get_if<ErrorMsg>()) return std::unexpected(peer_error(*e));
      page = std::get_if<Blocks>(&msg.body);
    }
    // An empty page is the normal end when the peer has no more blocks, so the result may be
    // shorter than count. A page that is merely short leads to another request.
    if (page->blocks.empty()) return out;
    if (page->blocks.size() > want) {
      return std::unexpected(NetError::invalid_data("peer returned more blocks than requested"));
    }
    for (size_t k = 0; k < page->blocks.size(); ++k) {
      // Keeps next + k from wrapping: with next one below the maximum, k may be 0 or 1, and a
      // third block fails.
      if (k > kMax - next) return std::unexpected(NetError::invalid_data("block response height overflow"));
      const uint64_t expected = next + k;
      const uint64_t got = page->blocks[k].header.height;
      if (got != expected) {
        return std::unexpected(NetError::invalid_data(fmt::format("unexpected block height {}, expected {}", got, expected)));
      }
    }
    const uint64_t n = page->blocks.size();
    std::move(page->blocks.begin(), page->blocks.end(), std::back_inserter(out));
    // The second test stops where next + n would wrap, which means the block of the highest
    // possible height is already held.
    if (out.size() >= count || n > kMax - next) return out;
    next += n;
  }
}

net::NetResult broadcast_tx_mode(int fd, const ledger::tx::Transaction& tx, bool compact) {
  return write_msg_mode(fd, PeerMsg{TxMsg{tx}}, compact);
}

net::NetResult broadcast_block_mode(int fd, const consensus::Block& block, bool compact) {
  const InvBlock inv{block.hash().to_string(), block.header.height};
  // A failed write may leave part of a line on the stream, and a block sent after it would run
  // into that fragment.
  if (auto w = write_msg_mode(fd, PeerMsg{inv}, compact); !w) return w;
  // A failure here comes after the announcement has gone out, so an error does not mean that the
  // peer received nothing.
  return write_msg_mode(fd, PeerMsg{BlockMsg{block}}, compact);
}

}  // namespace quintaros::p2p
