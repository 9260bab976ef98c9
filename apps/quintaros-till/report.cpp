#include "quintaros-till/report.h"

#include <fmt/format.h>

#include "types/json_writer.h"

namespace quintaros::till_app {

namespace {

// One invoice's line, members in name order.
struct JsonLine {
  std::optional<uint64_t> asked_darks;
  uint64_t candidates = 0;
  std::string invoice;
  uint64_t received_darks = 0;
  std::string reference;
  std::string settlement;
  uint64_t tip_height = 0;
  bool view_only = true;
};

constexpr auto describe(std::type_identity<JsonLine>) {
  using L = JsonLine;
  return types::record<L>("JsonLine", types::field("asked_darks", &L::asked_darks),
                          types::field("candidates", &L::candidates), types::field("invoice", &L::invoice),
                          types::field("received_darks", &L::received_darks), types::field("reference", &L::reference),
                          types::field("settlement", &L::settlement), types::field("tip_height", &L::tip_height),
                          types::field("view_only", &L::view_only));
}

}  // namespace

std::string text_line(const wallet::counter::Invoice& invoice, const wallet::counter::InvoiceStatus& status,
                      const wallet::counter::Settlement& settlement) {
  return fmt::format("{}: {} \u2014 {}\n", invoice.reference, status.headline(), settlement.headline());
}

std::string json_line(const wallet::counter::Invoice& invoice, const wallet::counter::InvoiceStatus& status,
                      const wallet::counter::Settlement& settlement, uint64_t tip_height) {
  const JsonLine line{invoice.amount_darks, status.candidates.size(), status.headline(), status.received,
                      invoice.reference,   settlement.code(),        tip_height,        true};
  return types::to_json_string(line) + "\n";
}

std::string report(const std::vector<wallet::counter::Invoice>& invoices,
                   const std::vector<wallet::counter::Incoming>& incoming, uint64_t tip_height, uint64_t confirmations,
                   bool json, const types::Clock& clock) {
  std::string out;
  for (const auto& invoice : invoices) {
    const auto status = wallet::counter::status(invoice, incoming, clock.now_unix());
    const auto settled = wallet::counter::settlement(status, tip_height, confirmations);
    out += json ? json_line(invoice, status, settled, tip_height) : text_line(invoice, status, settled);
  }
  return out;
}

}  // namespace quintaros::till_app
