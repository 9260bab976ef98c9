/*
 * Ties a receipt to one block by a chain of comparisons that starts at the caller's anchor. Files
 * pass through read_bounded, then through the two JSON readers, and the results meet in
 * check_evidence, whose report goes to report_text. Inside the check, the anchor fixes the header,
 * the header fixes the body, and only then is the body searched for the commitment that the
 * receipt opened. Failures of lower layers are wrapped in an EvidenceError, whose kind tells the
 * caller which step stopped.
 */
#include "receipt/evidence.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "net/socket.h"
#include "receipt/bounded_json.h"

namespace quintaros::receipt {

namespace {

using Kind = EvidenceError::Kind;

EvidenceError fail(Kind kind, std::string message) { return EvidenceError{kind, types::Error(std::move(message))}; }

// The cause is the base error and the message is laid over it as context, so the headline comes
// first and the cause below it.
EvidenceError fail(Kind kind, std::string message, std::string cause) {
  return EvidenceError{kind, types::Error(std::move(cause)).context(std::move(message))};
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

EvidenceResult<types::Hash256> parse_anchor(std::string_view text) {
  auto hash = types::Hash256::from_hex(text);
  if (!hash) return std::unexpected(fail(Kind::Anchor, "anchor must be an exact 32-byte hex block hash", hash.error().to_string()));
  return *hash;
}

EvidenceResult<types::Bytes> read_bounded(const std::string& path, uint64_t limit) {
  // Closed on every path out.
  const net::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fail(Kind::Open, fmt::format("cannot open {}", path), system_text(errno)));
  // One byte past the limit tells a file that is too large from one exactly at it.
  const uint64_t want = limit + 1;
  types::Bytes out;
  // The reservation stops at 64 KiB, so a generous limit costs no memory up front; the buffer
  // grows with what is really read.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, 64 * 1024)));
  uint8_t chunk[64 * 1024];
  while (out.size() < want) {
    // With a limit of 65536, want is 65537: a first full read takes 65536 bytes and the second
    // asks for just 1. A file exactly at the limit answers that with end of file.
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, want - out.size()));
    const ssize_t n = ::read(fd.get(), chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail(Kind::Read, fmt::format("cannot read {}", path), system_text(errno)));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  // True only when the extra byte arrived, so the size can be limit + 1 here and no more.
  if (out.size() > limit)
    return std::unexpected(fail(Kind::TooLarge, fmt::format("input exceeds safe JSON size limit ({} bytes)", limit)));
  return out;
}

EvidenceResult<PaymentReceipt> read_evidence_receipt(types::ByteSpan bytes) {
  auto r = read_receipt(bytes);
  if (!r) return std::unexpected(fail(Kind::ReceiptJson, "invalid receipt JSON", r.error().to_string()));
  return std::move(*r);
}

EvidenceResult<consensus::Block> read_evidence_block(types::ByteSpan bytes) {
  // Blocks use the depth-limited reader directly; receipts reach the same one through
  // read_receipt.
  auto b = from_json_depth_limited<consensus::Block>(bytes);
  if (!b)
    return std::unexpected(
        fail(Kind::BlockJson, "invalid Block JSON (extract one element from get_blocks.result)", b.error().to_string()));
  return std::move(*b);
}

EvidenceResult<EvidenceReport> check_evidence(const PaymentReceipt& receipt, const consensus::Block& block,
                                              const types::Hash256& anchor) {
  // check_receipt also accepts version 1, whose signature leaves out the kind. The kind test below
  // would then rest on a field that anyone could edit.
  if (receipt.v != kSignedVersion)
    return std::unexpected(fail(Kind::Version, "anchored evidence requires a v2 receipt with signed kind"));
  auto checked = check_receipt(receipt);
  if (!checked)
    return std::unexpected(
        EvidenceError{Kind::Cryptography, checked.error().to_error().context("receipt cryptography failed")});
  if (checked->kind != ReceiptKind::Received && checked->kind != ReceiptKind::Mined)
    return std::unexpected(fail(Kind::ReceiptKind, "only received/mined commitment-opening receipts are supported"));
  // Besides being a rule of its own, this guards the dereference of opened in the search below.
  // The value is set only when the blinding factor was present and the commitment proved to match
  // the amount.
  if (!checked->opened) return std::unexpected(fail(Kind::NoOpening, "receipt contains no proven commitment opening"));

  const types::Hash256 hash = block.hash();
  // Until this passes, the block is only what its supplier claims. The height and body_root tests
  // that follow draw their weight from it.
  if (hash != anchor)
    return std::unexpected(fail(Kind::AnchorMismatch, "supplied block does not match the independent hash anchor"));
  if (receipt.height != block.header.height)
    return std::unexpected(fail(Kind::Height, "receipt height does not match the anchored block"));
  if (!block.body.is_canonical()) return std::unexpected(fail(Kind::NotCanonical, "block body is not in canonical order"));
  // The anchor speaks for the header; this comparison extends that to the body. Without it, a
  // genuine header could be paired with a different list of outputs.
  if (block.body.hash() != block.header.body_root)
    return std::unexpected(fail(Kind::NotCommitted, "block body is not committed by the supplied header"));

  // Optional, so that a match at position 0 differs from no match.
  std::optional<uint64_t> index;
  for (size_t i = 0; i < block.body.outputs.size(); ++i) {
    if (block.body.outputs[i].commit != *checked->opened) continue;
    // The search goes on after a match in order to find a second one: the commitment at positions
    // 2 and 5 fails at 5, since no single position could be reported.
    if (index) return std::unexpected(fail(Kind::DuplicateOutput, "duplicate output commitment in supplied block"));
    index = i;
  }
  if (!index) return std::unexpected(fail(Kind::AbsentOutput, "receipt commitment absent from block outputs"));

  return EvidenceReport{receipt.v, checked->kind, receipt.amount_darks, block.header.height, hash, *index};
}

// Nothing is tested again here. The wording below is true only of a report that check_evidence
// returned.
std::string report_text(const EvidenceReport& r) {
  std::string out = "RECEIPT + ANCHORED BLOCK BODY: VERIFIED\n";
  out += fmt::format("receipt version .... {}\n", r.version);
  out += fmt::format("kind ............... {}\n", kind_name(r.kind));
  out += fmt::format("opened amount ...... {} darks\n", r.amount_darks);
  out += fmt::format("block height ....... {}\n", r.height);
  out += fmt::format("block hash ......... {}\n", r.block_hash.to_string());
  out += fmt::format("output index ....... {}\n", r.output_index);
  out += "\n";
  out += "Established: signature, commitment opening, canonical body,\n";
  out += "header/body binding and matching output in the specified block.\n";
  out += "NOT established: independent validity of the hash anchor, PoW,\n";
  out += "canonical-chain membership, confirmations, finality, or unspentness.\n";
  out += "Never derive the independent anchor from the same untrusted block file.\n";
  return out;
}

}  // namespace quintaros::receipt
