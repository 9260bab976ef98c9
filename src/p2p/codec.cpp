/*
 * Converts peer messages to and from newline-terminated JSON lines, holding both directions to
 * MAX_MSG_BYTES. Outgoing messages are written into a bounded buffer, optionally compacted, and
 * sent only once the full line exists. Blocks whose text is already written take a shorter path
 * that adds up sizes first and then joins the pieces under the same limits. Incoming lines are
 * checked as UTF-8, trimmed of Unicode white space and handed to the wire decoder; the reading
 * side also maps each line-reader failure to a message error.
 */
#include "p2p/codec.h"

#include <fmt/format.h>

#include "types/io.h"
#include "types/json_writer.h"
#include "types/utf8.h"

namespace quintaros::p2p {
namespace {

using net::NetError;

NetError too_large() { return NetError::invalid_data(fmt::format("peer message exceeds {} bytes", MAX_MSG_BYTES)); }

template <class M>
std::expected<std::string, NetError> encode(const M& msg, bool compact) {
  // The plain limit leaves one byte for the newline. In compact mode the buffer holds only the
  // source text, which has a limit of its own, and the line limit is applied after compaction.
  types::BoundedBuffer buf(compact ? kMaxCompactSourceBytes : MAX_MSG_BYTES - 1);
  types::IoResult w;
  if constexpr (std::is_same_v<M, BorrowedBlocks>) w = write_json(buf, msg);
  else w = types::write_json(buf, msg);
  if (!w) {
    // The buffer's refusal names its own limit; peers and logs always see the wire limit.
    if (buf.overflowed()) return std::unexpected(too_large());
    return std::unexpected(NetError::invalid_data(w.error().message));
  }
  std::string line;
  if (compact) {
    auto c = compact_json(buf.bytes());
    if (!c) return std::unexpected(std::move(c.error()));
    // Fitting the source limit does not prove that the result fits a line, so the compacted text
    // is measured again.
    if (c->size() > MAX_MSG_BYTES - 1) return std::unexpected(too_large());
    line = std::move(*c);
  } else {
    const types::Bytes& b = buf.bytes();
    line.reserve(b.size() + 1);
    line.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  line.push_back('\n');
  return line;
}

// White_Space characters of Unicode, as UTF-8 lengths at the given end.
size_t leading_space(std::string_view s) {
  // Plain char may be signed, in which case a byte such as 0xc2 would compare as negative and
  // never match.
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    unsigned char c1 = at(1), c2 = at(2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                                   // U+1680
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                                   // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                                   // U+3000
  }
  return 0;
}

// Tries the last one, two and three bytes as a character of their own. For U+3000 (e3 80 80) the
// single byte 80 matches nothing, the two-byte tail starts with a continuation byte and is
// skipped, and the three-byte tail matches.
size_t trailing_space(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // A tail that starts inside a sequence is not a character of its own.
    if (len > 1 && (static_cast<unsigned char>(tail[0]) & 0xc0) == 0x80) continue;
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::expected<std::string, NetError> encode_line(const PeerMsg& msg, bool compact) { return encode(msg, compact); }
std::expected<std::string, NetError> encode_line(const BorrowedBlocks& msg, bool compact) {
  return encode(msg, compact);
}

std::expected<std::string, NetError> encode_blocks_line(std::span<const WrittenBlock> blocks, bool compact) {
  // Counts the brackets of the message and the commas between blocks: three blocks need two
  // commas. The empty case is separate because size() - 1 would wrap.
  const size_t frame = kBlocksOpen.size() + kBlocksClose.size() + (blocks.empty() ? 0 : blocks.size() - 1);
  // `text` adds up the bytes that will be sent, `plain` the size the same message has uncompacted.
  // Both are needed so that a compact message is refused here exactly when its plain form would
  // overflow the source buffer or its line would be too long.
  size_t text = frame, plain = frame;
  for (const auto& b : blocks) {
    text += b.text.size();
    plain += b.plain_bytes;
  }
  // The limits encode() holds the text to: the plain text's buffer, then the line.
  if (compact ? plain > kMaxCompactSourceBytes || text > MAX_MSG_BYTES - 1 : text > MAX_MSG_BYTES - 1)
    return std::unexpected(too_large());
  std::string line;
  // The extra byte is for the newline, so appending the pieces never reallocates.
  line.reserve(text + 1);
  line += kBlocksOpen;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i != 0) line.push_back(',');
    line += blocks[i].text;
  }
  line += kBlocksClose;
  line.push_back('\n');
  return line;
}

// Encoding finishes before anything is written, so a message that is too large leaves no partial
// line on the socket.
net::NetResult write_msg_mode(int fd, const PeerMsg& msg, bool compact) {
  auto line = encode_line(msg, compact);
  if (!line) return std::unexpected(std::move(line.error()));
  return net::write_all(fd, *line);
}

net::NetResult write_msg_mode(int fd, const BorrowedBlocks& msg, bool compact) {
  auto line = encode_line(msg, compact);
  if (!line) return std::unexpected(std::move(line.error()));
  return net::write_all(fd, *line);
}

std::expected<PeerMsg, NetError> decode_line(std::string_view line, size_t threads) {
  // Validation comes before trimming, which matches byte patterns and relies on well-formed
  // sequences.
  if (!types::is_valid_utf8(line)) return std::unexpected(NetError::invalid_data("non-utf8 message"));
  return decode_wire_text(trim_unicode(line), decode_budget(), threads);
}

// Reads one line and decodes it, keeping more about a failure than read_msg does. Only a line that
// came too slowly and a text the decoder refuses set the second member of MsgReadFailure to true
// here; the other failures leave it at its default.
std::expected<PeerMsg, MsgReadFailure> read_msg_or_failure(net::LineReader& reader, net::Deadline deadline,
                                                           size_t threads) {
  auto line = reader.read_line(MAX_MSG_BYTES, deadline);
  if (!line) {
    const net::LineError& e = line.error();
    switch (e.kind) {
      case net::LineError::Kind::Closed: return std::unexpected(MsgReadFailure{NetError::eof("peer closed")});
      case net::LineError::Kind::TooLong:
        return std::unexpected(MsgReadFailure{
            NetError::invalid_data(fmt::format("peer message exceeds {} bytes \u2014 disconnecting", MAX_MSG_BYTES))});
      case net::LineError::Kind::Truncated:
        return std::unexpected(MsgReadFailure{NetError::invalid_data("message truncated or oversized")});
      case net::LineError::Kind::TooSlow:
        return std::unexpected(MsgReadFailure{NetError::invalid_data(std::string(kLineTooSlow)), true});
      case net::LineError::Kind::TimedOut:
      // Time-outs and socket errors pass through unchanged, so the caller sees the reader's own
      // error.
      case net::LineError::Kind::Io: return std::unexpected(MsgReadFailure{e.io});
    }
  }
  if (!types::is_valid_utf8(*line)) return std::unexpected(MsgReadFailure{NetError::invalid_data("non-utf8 message")});
  auto msg = decode_wire_text(trim_unicode(*line), decode_budget(), threads);
  if (!msg) return std::unexpected(MsgReadFailure{std::move(msg.error()), true});
  return std::move(*msg);
}

// For callers that need only the error: the extra member of the failure is dropped.
std::expected<PeerMsg, NetError> read_msg(net::LineReader& reader, net::Deadline deadline, size_t threads) {
  auto msg = read_msg_or_failure(reader, deadline, threads);
  if (!msg) return std::unexpected(std::move(msg.error().error));
  return std::move(*msg);
}

}  // namespace quintaros::p2p
