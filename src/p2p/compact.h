// The compact form of peer lines, and the process-wide memory budget of expanding them.
//
// Our JSON writes byte values as arrays of decimal numbers ([12,255,0,7]), which makes
// blocks long. Towards a peer that reads the compact form, every array of 16 or more
// numbers 0-255 in the finished text becomes one string "hex:" plus two lower-case hex
// digits per element; a string that really starts with hex: gets its h escaped as
// \u0068, so it means the same text but is never mistaken for an array. Every received
// line goes through decode_wire_text, which expands such strings back before the JSON
// reader sees the text; which mode the sender used does not matter.
//
// Expanding needs memory several times the line, so all expansions of the process share
// one allowance (DecodeBudget, 64 MiB): each reserves three times its text's length and
// waits while the allowance is used up (a reservation is granted at once when nothing
// else is in flight, however large). Lines without a "hex: string never touch it.
//
// Thread rules: compact_json and decode_wire_text keep no state besides the budget, whose
// lock is a leaf lock held only to test and change the count.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "p2p/messages.h"
#include "net/net_error.h"
#include "types/bytes.h"

namespace quintaros::p2p {

// Arrays of at least this many byte values are rewritten.
inline constexpr size_t kCompactMinElements = 16;
// The allowance shared by every expansion in flight.
inline constexpr size_t kDecodeBudgetBytes = 64 * 1024 * 1024;
// The largest expanded text; one more byte fails the line.
inline constexpr size_t kMaxExpandedBytes = 8 * 1024 * 1024 + 64;

class DecodeBudget;

// One reservation of the budget; releasing it (on destruction) wakes every waiter.
class DecodePermit {
 public:
  DecodePermit(DecodePermit&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
  DecodePermit(const DecodePermit&) = delete;
  DecodePermit& operator=(const DecodePermit&) = delete;
  DecodePermit& operator=(DecodePermit&&) = delete;
  ~DecodePermit();
  size_t bytes() const { return n_; }

 private:
  friend class DecodeBudget;
  DecodePermit(DecodeBudget* b, size_t n) : budget_(b), n_(n) {}
  DecodeBudget* budget_;
  size_t n_;
};

class DecodeBudget {
 public:
  explicit DecodeBudget(size_t capacity = kDecodeBudgetBytes) : capacity_(capacity) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits, without a time limit, until nothing is in flight or `n` more fits.
  DecodePermit acquire(size_t n);
  size_t in_flight() const;

 private:
  friend class DecodePermit;
  void release(size_t n);

  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;
};

// The budget of this process, created on first use and never destroyed.
DecodeBudget& decode_budget();

// The compact rewrite of one message's JSON text (as our writer produced it: no white
// space). Fails only on a string without its closing quote: InvalidData
// "unterminated string in peer message".
std::expected<std::string, net::NetError> compact_json(types::ByteSpan json);

// Expands the "hex: strings of `text` into arrays of numbers, without reading the JSON.
// InvalidData "unterminated string in peer message", "bad compact byte array" (odd count
// of digits or a non-digit) or "compact peer message expands beyond its budget" (more
// than kMaxExpandedBytes). The caller holds the budget.
std::expected<std::string, net::NetError> expand_compact(std::string_view text);

// One received line (already trimmed) to a message: a line holding `"hex:` is expanded
// under a reservation of 3 x its length from `budget` first. Every failure is
// InvalidData: the expansion's texts, or the JSON reader's (with line and column). With
// `threads` above 1 the blocks of a "blocks" page are expanded and read on that many
// threads (read_blocks_page); the message and every error are the same.
std::expected<PeerMsg, net::NetError> decode_wire_text(std::string_view text, DecodeBudget& budget = decode_budget(),
                                                      size_t threads = 1);

}  // namespace quintaros::p2p
