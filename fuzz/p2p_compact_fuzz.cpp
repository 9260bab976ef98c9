// The compact rewrite and its expansion on arbitrary text. Expanding never grows a text
// past its cap; rewriting a text without a "hex: string and expanding the result gives the
// text back byte for byte; and a text that reads as a message reads the same after the
// rewrite. Reading a message takes a streaming path when "type" comes first; it must agree
// with the general reader of the tagged form on every UTF-8 text (lines are checked for
// UTF-8 before they are read; skipped members are not).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/compact.h"
#include "types/json_reader.h"
#include "types/json_writer.h"
#include "types/utf8.h"

using namespace quintaros;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto expanded = p2p::expand_compact(text);
  if (expanded && expanded->size() > p2p::kMaxExpandedBytes) std::abort();
  if (!expanded && expanded.error().message.empty()) std::abort();

  auto compact = p2p::compact_json(types::as_bytes(text));
  if (!compact) {
    if (compact.error().message != "unterminated string in peer message") std::abort();
    return 0;
  }
  if (compact->size() > text.size() + 5 * text.size() / 4 + 8) std::abort();  // only "\u0068" escapes grow it
  if (text.find("\"hex:") == std::string_view::npos && text.size() <= p2p::kMaxExpandedBytes) {
    auto back = p2p::expand_compact(*compact);
    // The rewrite output of a short input always fits the expansion cap.
    if (!back || *back != text) std::abort();
  }

  if (types::is_valid_utf8(text)) {
    auto streamed = p2p::read_peer_msg(text);
    auto general = types::from_json<p2p::PeerMsg>(text);
    if (streamed.has_value() != general.has_value()) std::abort();
    if (streamed && !(*streamed == *general)) std::abort();
  }

  p2p::DecodeBudget budget;
  auto msg = p2p::decode_wire_text(text, budget);
  if (msg) {
    auto line = p2p::compact_json(types::as_bytes(types::to_json_string(*msg)));
    if (!line) std::abort();
    auto again = p2p::decode_wire_text(*line, budget);
    if (!again || !(*again == *msg)) std::abort();
  }
  if (budget.in_flight() != 0) std::abort();
  return 0;
}
