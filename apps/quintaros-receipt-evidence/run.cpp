#include "quintaros-receipt-evidence/run.h"

#include <fmt/format.h>

#include <expected>
#include <string_view>

#include "quintaros-receipt-evidence/cli.h"
#include "receipt/evidence.h"

namespace quintaros::receipt_evidence_app {

namespace {

using receipt::EvidenceError;
using receipt::EvidenceResult;

// A file that is there but is not what its option asks for: the option, the path and
// where the right file comes from, above the reader's words. Opening and reading
// failures already name the path.
EvidenceError named(const EvidenceError& e, std::string_view option, const std::string& path, std::string_view fix) {
  using K = EvidenceError::Kind;
  if (e.kind != K::TooLarge && e.kind != K::ReceiptJson && e.kind != K::BlockJson) return e;
  // Rebuilt from the innermost line up, the new headline on top.
  const auto& chain = e.error.chain();
  types::Error out(chain.empty() ? std::string() : chain.back());
  for (size_t i = chain.size(); i > 1; --i) out.context(chain[i - 2]);
  out.context(fmt::format("{} {} is not {}", option, path, fix));
  return EvidenceError{e.kind, std::move(out)};
}

constexpr std::string_view kReceiptFix =
    "one receipt as the wallet writes it (quintaros-wallet prove-output or export-receipt)";
constexpr std::string_view kBlockFix = "one block: save one element of the node's get_blocks result";

// The order matters: nothing is opened before the anchor parses, and the receipt is
// read and parsed before the block file is opened. Each input's bytes are released as
// soon as they are parsed.
EvidenceResult<receipt::EvidenceReport> verify(const Cli& cli) {
  auto anchor = receipt::parse_anchor(cli.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  std::expected<receipt::PaymentReceipt, EvidenceError> payment = [&]() -> EvidenceResult<receipt::PaymentReceipt> {
    auto bytes = receipt::read_bounded(cli.receipt, receipt::kReceiptFileLimit);
    if (!bytes) return std::unexpected(named(bytes.error(), "--receipt", cli.receipt, kReceiptFix));
    auto read = receipt::read_evidence_receipt(*bytes);
    if (!read) return std::unexpected(named(read.error(), "--receipt", cli.receipt, kReceiptFix));
    return read;
  }();
  if (!payment) return std::unexpected(payment.error());
  auto block = [&]() -> EvidenceResult<consensus::Block> {
    auto bytes = receipt::read_bounded(cli.block, receipt::kBlockFileLimit);
    if (!bytes) return std::unexpected(named(bytes.error(), "--block", cli.block, kBlockFix));
    auto read = receipt::read_evidence_block(*bytes);
    if (!read) return std::unexpected(named(read.error(), "--block", cli.block, kBlockFix));
    return read;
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

}  // namespace quintaros::receipt_evidence_app
