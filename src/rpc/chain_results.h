// The results of the node's chain-data methods and of scan subscriptions, each record
// stating its keys once:
//
//   "get_blocks"      BlocksPage     an array of blocks in their Block form; PageReply
//                                    is the reply line's members a client reads it from
//   "get_headers"     HeadersResult  {"first_height", "headers": [HeaderSummary], "pruned", "tip_height"}
//   "scan_feed"       ScanChunk      one chunk; "scan_subscribe" writes chunks and ScanHeartbeat
//
// Keys are declared in ascending byte order, the order every result object is written
// in. Hashes, roots, commitments, keys and payloads are lowercase hex text. A block keeps
// the Block form, whose keys the node writes in ascending order too ("body" before
// "header"), through a generic value (to_json_value). Keys that no field names are
// skipped when read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "consensus/block_header.h"
#include "consensus/blocks.h"
#include "crypto/output.h"
#include "types/record.h"

namespace quintaros::rpc {

using BlocksPage = std::vector<consensus::Block>;

// A "get_blocks" reply's members that a page reading looks at; others are skipped.
struct PageReply {
  std::optional<BlocksPage> result;
  std::optional<std::string> error;
  bool operator==(const PageReply&) const = default;
};
constexpr auto describe(std::type_identity<PageReply>) {
  return types::record<PageReply>("PageReply", types::field("result", &PageReply::result),
                                  types::field("error", &PageReply::error));
}

// A header summary: the long form from a stored block, the short form (no reward, root
// or counts: those keys are left out) from a compact header.
struct HeaderSummary {
  uint64_t difficulty = 0;
  std::string hash;
  uint64_t height = 0;
  std::optional<uint64_t> inputs;
  std::optional<uint64_t> kernels;
  std::optional<uint64_t> outputs;
  std::string prev_hash;
  std::optional<uint64_t> reward;  // darks
  uint64_t time = 0;
  std::optional<std::string> utxo_root;

  static HeaderSummary of(const consensus::Block& block);
  static HeaderSummary of(const consensus::CompactHeader& header);

  bool operator==(const HeaderSummary&) const = default;
};

namespace detail {
template <class T>
constexpr bool absent(const std::optional<T>& v) {
  return !v.has_value();
}
}  // namespace detail

constexpr auto describe(std::type_identity<HeaderSummary>) {
  using H = HeaderSummary;
  using types::field;
  using types::omitted_when;
  return types::record<H>(
      "HeaderSummary", field("difficulty", &H::difficulty), field("hash", &H::hash), field("height", &H::height),
      omitted_when(field("inputs", &H::inputs), detail::absent<uint64_t>),
      omitted_when(field("kernels", &H::kernels), detail::absent<uint64_t>),
      omitted_when(field("outputs", &H::outputs), detail::absent<uint64_t>), field("prev_hash", &H::prev_hash),
      omitted_when(field("reward", &H::reward), detail::absent<uint64_t>), field("time", &H::time),
      omitted_when(field("utxo_root", &H::utxo_root), detail::absent<std::string>));
}

struct HeadersResult {
  uint64_t first_height = 0;  // the base height
  std::vector<HeaderSummary> headers;
  bool pruned = false;
  uint64_t tip_height = 0;

  bool operator==(const HeadersResult&) const = default;
};

constexpr auto describe(std::type_identity<HeadersResult>) {
  using H = HeadersResult;
  return types::record<H>("HeadersResult", types::field("first_height", &H::first_height),
                          types::field("headers", &H::headers), types::field("pruned", &H::pruned),
                          types::field("tip_height", &H::tip_height));
}

// One output of a scan chunk: what a wallet needs to test ownership.
struct ScanOutput {
  bool coinbase = false;
  std::string commit;
  std::string ephemeral_pk;
  uint64_t height = 0;
  std::string output_pk;
  std::string payload;  // empty text for an empty payload
  uint64_t timestamp = 0;
  uint8_t view_tag = 0;

  // The output of the block at `height` stamped `timestamp`.
  static ScanOutput of(const crypto::Output& output, uint64_t height, uint64_t timestamp);

  bool operator==(const ScanOutput&) const = default;
};

constexpr auto describe(std::type_identity<ScanOutput>) {
  using O = ScanOutput;
  using types::field;
  return types::record<O>("ScanOutput", field("coinbase", &O::coinbase), field("commit", &O::commit),
                          field("ephemeral_pk", &O::ephemeral_pk), field("height", &O::height),
                          field("output_pk", &O::output_pk), field("payload", &O::payload),
                          field("timestamp", &O::timestamp), field("view_tag", &O::view_tag));
}

struct ScanChunk {
  uint64_t available_from = 0;  // the base height
  uint64_t blocks = 0;
  uint64_t from = 0;
  std::string genesis;
  bool heartbeat = false;
  std::vector<ScanOutput> outputs;
  bool pruned = false;
  uint64_t scanned_to = 0;  // "from" when no block is covered
  std::vector<std::string> spent;
  std::optional<uint64_t> tip_height;  // null on a chain with no block at all

  bool operator==(const ScanChunk&) const = default;
};

constexpr auto describe(std::type_identity<ScanChunk>) {
  using C = ScanChunk;
  using types::field;
  return types::record<C>("ScanChunk", field("available_from", &C::available_from), field("blocks", &C::blocks),
                          field("from", &C::from), field("genesis", &C::genesis), field("heartbeat", &C::heartbeat),
                          field("outputs", &C::outputs), field("pruned", &C::pruned),
                          field("scanned_to", &C::scanned_to), field("spent", &C::spent),
                          field("tip_height", &C::tip_height));
}

// What a subscription writes after a wait without a tip change: where its next chunk
// starts. No "pruned" and no "available_from"; "outputs" and "spent" are always empty.
struct ScanHeartbeat {
  uint64_t blocks = 0;
  uint64_t from = 0;
  std::optional<std::string> genesis;
  bool heartbeat = true;
  std::vector<ScanOutput> outputs;
  uint64_t scanned_to = 0;
  std::vector<std::string> spent;
  std::optional<uint64_t> tip_height;

  bool operator==(const ScanHeartbeat&) const = default;
};

constexpr auto describe(std::type_identity<ScanHeartbeat>) {
  using B = ScanHeartbeat;
  using types::field;
  return types::record<B>("ScanHeartbeat", field("blocks", &B::blocks), field("from", &B::from),
                          field("genesis", &B::genesis), field("heartbeat", &B::heartbeat),
                          field("outputs", &B::outputs), field("scanned_to", &B::scanned_to),
                          field("spent", &B::spent), field("tip_height", &B::tip_height));
}

}  // namespace quintaros::rpc
