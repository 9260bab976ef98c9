#include "quintaros-receipt-evidence/run.h"

#include <expected>

#include "quintaros-receipt-evidence/cli.h"
#include "receipt/evidence.h"

namespace quintaros::receipt_evidence {

namespace {

using receipt::EvidenceError;
using receipt::EvidenceResult;

// The order matters: nothing is opened before the anchor parses, and the receipt is
// read and parsed before the block file is opened. Each input's bytes are released as
// soon as they are parsed.
EvidenceResult<receipt::EvidenceReport> verify(const Cli& cli) {
  auto anchor = receipt::parse_anchor(cli.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  std::expected<receipt::PaymentReceipt, EvidenceError> payment = [&]() -> EvidenceResult<receipt::PaymentReceipt> {
    auto bytes = receipt::read_bounded(cli.receipt, receipt::kReceiptFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    return receipt::read_evidence_receipt(*bytes);
  }();
  if (!payment) return std::unexpected(payment.error());
  auto block = [&]() -> EvidenceResult<consensus::Block> {
    auto bytes = receipt::read_bounded(cli.block, receipt::kBlockFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    return receipt::read_evidence_block(*bytes);
  }();
  if (!block) return std::unexpected(block.error());
  return receipt::check_evidence(*payment, *block, *anchor);
}

}  // namespace

int evidence_main(std::span<const std::string> args, Io io) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), io.out);
    std::fputs(exit->err.c_str(), io.err);
    return exit->status;
  }
  auto report = verify(std::get<Cli>(parsed));
  if (!report) {
    std::fputs((report.error().error.report() + "\n").c_str(), io.err);
    return 1;
  }
  std::fputs(receipt::report_text(*report).c_str(), io.out);
  std::fflush(io.out);
  return 0;
}

}  // namespace quintaros::receipt_evidence
