// Peer lines on arbitrary bytes through read_msg, as a session reads them. Every refusal
// carries a message; every message that reads is written again in plain and in compact
// mode, and both lines read back to the same message (a plain line only when no text in
// it starts with hex:, since every reader expands such strings whatever the mode). Each
// line read with a "blocks" page spread over threads gives what the one-thread read gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/codec.h"

namespace {

using namespace quintaros;

void check_round_trip(const p2p::PeerMsg& m) {
  for (bool compact : {false, true}) {
    auto line = p2p::encode_line(m, compact);
    if (!line) {
      // Only a message too large for the wire may fail to encode.
      if (line.error().kind != net::NetError::Kind::InvalidData) std::abort();
      continue;
    }
    if (!compact && line->find("\"hex:") != std::string::npos) continue;
    auto reader = net::LineReader::from_memory(types::as_bytes(*line));
    auto back = p2p::read_msg(reader);
    if (!back || !(*back == m)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = net::LineReader::from_memory(quintaros::types::ByteSpan(data, size));
  auto spread = net::LineReader::from_memory(quintaros::types::ByteSpan(data, size));
  for (;;) {
    auto m = p2p::read_msg(reader);
    if (p2p::read_msg(spread, std::nullopt, 3) != m) std::abort();
    if (m) {
      check_round_trip(*m);
      continue;
    }
    if (m.error().message.empty()) std::abort();
    // The end of the input, or a framing error after which a session hangs up.
    if (m.error().kind == net::NetError::Kind::UnexpectedEof) break;
    if (m.error().message.find("exceeds") != std::string::npos) break;
    if (m.error().message.find("truncated") != std::string::npos) break;
  }
  return 0;
}
