// Anchored evidence: whether a receipt's output is committed in exactly the block whose
// hash the user obtained independently (the anchor), checked offline.
//
//   auto bytes   = read_bounded(path, kReceiptFileLimit);
//   auto receipt = read_evidence_receipt(*bytes);
//   auto block   = read_evidence_block(*block_bytes);
//   auto report  = check_evidence(*receipt, *block, anchor);
//   fputs(report_text(*report).c_str(), stdout);
//
// The checks prove: the receipt (version 2, so its kind is signed) is signed by the
// holder of the address it names, opens its commitment to the stated amount, and that
// commitment is the output of exactly one position in a canonical body that the
// anchored header commits to. They do not prove that the anchor belongs to a valid,
// canonical or confirmed chain, the block's proof of work, or that the output is
// unspent; the report says so. The anchor must never be taken from the block file.
//
// Inputs are bounded before they are parsed, and both readers hold every value to 127
// levels of nesting. Plain values; pure but for read_bounded, which reads one file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "consensus/blocks.h"
#include "receipt/receipt.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/hash256.h"
#include "types/json_error.h"

namespace quintaros::receipt {

inline constexpr uint64_t kReceiptFileLimit = 65'536;
inline constexpr uint64_t kBlockFileLimit = 16'777'216;

struct EvidenceError {
  enum class Kind {
    Anchor,         // "anchor must be an exact 32-byte hex block hash", the hash error below
    Open,           // "cannot open {}", the system error below
    Read,           // "cannot read {}", the system error below
    TooLarge,       // "input exceeds safe JSON size limit ({} bytes)"
    ReceiptJson,    // "invalid receipt JSON", the reader's message below
    BlockJson,      // "invalid Block JSON (extract one element from get_blocks.result)", likewise
    Version,        // 1: "anchored evidence requires a v2 receipt with signed kind"
    Cryptography,   // 2: "receipt cryptography failed", the receipt check's error below
    ReceiptKind,    // 3: "only received/mined commitment-opening receipts are supported"
    NoOpening,      // 4: "receipt contains no proven commitment opening"
    AnchorMismatch, // 5: "supplied block does not match the independent hash anchor"
    Height,         // 6: "receipt height does not match the anchored block"
    NotCanonical,   // 7: "block body is not in canonical order"
    NotCommitted,   // 8: "block body is not committed by the supplied header"
    DuplicateOutput,// 9: "duplicate output commitment in supplied block"
    AbsentOutput,   // 9: "receipt commitment absent from block outputs"
  };
  Kind kind = Kind::Open;
  types::Error error;  // the headline and its causes, as the program reports them

  std::string to_string() const { return error.message(); }
};

template <class T>
using EvidenceResult = std::expected<T, EvidenceError>;

// The anchor: exactly 64 hex digits of either case, nothing around them.
EvidenceResult<types::Hash256> parse_anchor(std::string_view text);

// The whole file when it holds at most `limit` bytes. Reads at most limit + 1 bytes
// however large the file is, retrying reads a signal interrupted, and closes the file
// on every path. `path` is shown in messages exactly as given.
EvidenceResult<types::Bytes> read_bounded(const std::string& path, uint64_t limit);

// The receipt and block readers: one JSON value each, nothing skipped before it (a
// byte-order mark is an error), only white space after. A block is {"header", "body"}
// or [header, body], so a get_blocks page or a whole RPC reply is refused.
EvidenceResult<PaymentReceipt> read_evidence_receipt(types::ByteSpan bytes);
EvidenceResult<consensus::Block> read_evidence_block(types::ByteSpan bytes);

struct EvidenceReport {
  uint32_t version = kSignedVersion;
  ReceiptKind kind = ReceiptKind::Received;
  uint64_t amount_darks = 0;
  uint64_t height = 0;
  types::Hash256 block_hash{};
  uint64_t output_index = 0;  // position of the receipt's output in the body's list
};

// The nine checks in order; the first failure is the answer: version 2; the receipt's
// signature and opening; kind received or mined; an opening present; the header hash
// equal to the anchor; the receipt's height equal to the header's; a canonical body;
// the body root equal to the header's; exactly one output with the opened commitment.
EvidenceResult<EvidenceReport> check_evidence(const PaymentReceipt& receipt, const consensus::Block& block,
                                              const types::Hash256& anchor);

// The thirteen lines printed after every check passed, each ending in a line feed.
std::string report_text(const EvidenceReport& report);

}  // namespace quintaros::receipt
