// Peer lines: one message is its JSON text and one newline, at most MAX_MSG_BYTES in all.
//
//   net::LineReader reader(fd);                       // one per connection
//   write_msg_mode(fd, PeerMsg{GetStatus{}}, peer_compact);
//   auto m = read_msg(reader);                        // plain and compact lines alike
//
// Writing builds the whole line in memory first (the record writer streams into a
// bounded buffer, so an oversized message stops as soon as it passes the limit) and
// sends it with one write: nothing reaches the stream when a message is too large.
// Compact mode (only towards a peer whose hello carried "compact": true) allows a
// pre-rewrite text of up to 8,388,608 bytes; the rewritten line must still fit.
//
// Errors (NetError kinds callers branch on):
//   InvalidData "peer message exceeds 4194304 bytes"                  too large to send
//   UnexpectedEof "peer closed"                                        stream ended first
//   InvalidData "peer message exceeds 4194304 bytes — disconnecting"   line too long
//   InvalidData "message truncated or oversized"                       ended inside a line
//   InvalidData "peer message not completed in time — disconnecting"   the reader's line
//                                                                      time limit passed
//   InvalidData "non-utf8 message"
//   InvalidData from decode_wire_text                                  a line that is no message
//   the socket's own errors (TimedOut for a read or write time-out)
// None of them changes shared state; the caller decides whether the session ends.
//
// Thread rules: a stream has one writer at a time (sessions hold their stream lock
// around write_msg_mode); a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "p2p/compact.h"
#include "p2p/messages.h"
#include "net/line_reader.h"
#include "net/socket.h"

namespace quintaros::p2p {

// The largest line on the wire, newline included.
inline constexpr size_t MAX_MSG_BYTES = 4 * 1024 * 1024;
// The largest JSON text before the compact rewrite.
inline constexpr size_t kMaxCompactSourceBytes = 2 * MAX_MSG_BYTES;
// A line that did not end within the reader's line time limit.
inline constexpr std::string_view kLineTooSlow = "peer message not completed in time \u2014 disconnecting";

// The line (newline included) that write_msg_mode sends, or why it cannot be sent.
std::expected<std::string, net::NetError> encode_line(const PeerMsg& msg, bool compact);
// The same for a page of borrowed blocks; byte for byte the owned "blocks" line.
std::expected<std::string, net::NetError> encode_line(const BorrowedBlocks& msg, bool compact);

// A block already written for a "blocks" line: its JSON text (in compact mode after the
// rewrite, which never reaches across a block's own text) and the length of its plain
// text.
struct WrittenBlock {
  std::string_view text;
  size_t plain_bytes = 0;
};
// The "blocks" line over blocks already written: byte for byte encode_line of the same
// blocks borrowed, with the same refusal when it is too large.
std::expected<std::string, net::NetError> encode_blocks_line(std::span<const WrittenBlock> blocks, bool compact);

// Builds the line and writes it whole. A write error may leave part of it on the stream.
net::NetResult write_msg_mode(int fd, const PeerMsg& msg, bool compact);
net::NetResult write_msg_mode(int fd, const BorrowedBlocks& msg, bool compact);

// Reads one line through `reader` and decodes it. `deadline` bounds the wait on top of
// the socket's own read time-out; a "blocks" page is read on `threads` threads
// (decode_wire_text).
std::expected<PeerMsg, net::NetError> read_msg(net::LineReader& reader, net::Deadline deadline = std::nullopt,
                                               size_t threads = 1);

// A failure of read_msg, and whether a caller waiting for one given message may read on
// after it: after a whole UTF-8 line that decoded to no message, and after a line the
// line time limit cut off (the reader dropped its bytes). Framing, size, UTF-8 and
// stream failures end the wait.
struct MsgReadFailure {
  net::NetError error;
  bool read_on = false;
};
std::expected<PeerMsg, MsgReadFailure> read_msg_or_failure(net::LineReader& reader,
                                                           net::Deadline deadline = std::nullopt, size_t threads = 1);

// The text of one line as read_msg decodes it: UTF-8 checked, Unicode white space
// trimmed at both ends, then decode_wire_text. For callers that frame lines themselves.
std::expected<PeerMsg, net::NetError> decode_line(std::string_view line, size_t threads = 1);

}  // namespace quintaros::p2p
