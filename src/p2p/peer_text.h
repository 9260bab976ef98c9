// Texts that come from peers (agents, error messages, dial errors) made safe to keep and
// to log: control characters replaced, length capped at a character boundary. A peer
// must not be able to hold memory with a long agent or forge log lines with newlines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quintaros::p2p {

// The most we keep of a peer's agent text.
inline constexpr size_t kMaxAgentBytes = 64;
// The most we keep of an error text that a peer caused or wrote.
inline constexpr size_t kMaxPeerErrorBytes = 256;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8
// character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// Control characters (U+0000-U+001F, U+007F-U+009F) and malformed UTF-8 each become
// U+FFFD; then the result is cut to `max_bytes` at a character boundary.
std::string clean_peer_text(std::string_view text, size_t max_bytes);

// clean_peer_text with the agent and error limits.
inline std::string clean_agent(std::string_view agent) { return clean_peer_text(agent, kMaxAgentBytes); }
inline std::string clean_error_text(std::string_view text) { return clean_peer_text(text, kMaxPeerErrorBytes); }

}  // namespace quintaros::p2p
