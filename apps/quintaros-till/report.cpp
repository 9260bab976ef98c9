/*
 * Turns the outputs found by the replay into the till's printed result. For each invoice, the
 * incoming payments and the current time give a status, that status with the tip height and
 * confirmation count gives a settlement, and one of two line builders formats them. Nothing is
 * kept between calls, and an empty invoice list gives an empty string.
 */
#include "quintaros-till/report.h"

#include <fmt/format.h>

#include "types/json_writer.h"

namespace quintaros::till_app {

std::string text_line(const wallet::counter::Invoice& invoice, const wallet::counter::InvoiceStatus& status,
                      const wallet::counter::Settlement& settlement) {
  return fmt::format("{}: {} \u2014 {}\n", invoice.reference, status.headline(), settlement.headline());
}

std::string json_line(const wallet::counter::Invoice& invoice, const wallet::counter::InvoiceStatus& status,
                      const wallet::counter::Settlement& settlement, uint64_t tip_height) {
  auto line = wallet::counter::invoice_line(invoice, status, settlement, tip_height);
  line.view_only = true;
  return types::to_json_string(line) + "\n";
}

std::string report(const std::vector<wallet::counter::Invoice>& invoices,
                   const std::vector<wallet::counter::Incoming>& incoming, uint64_t tip_height, uint64_t confirmations,
                   bool json, const types::Clock& clock) {
  std::string out;
  for (const auto& invoice : invoices) {
    // Every invoice is given the whole incoming list; picking out its payments is left to this
    // call.
    const auto status = wallet::counter::status(invoice, incoming, clock.now_unix());
    const auto settled = wallet::counter::settlement(status, tip_height, confirmations);
    out += json ? json_line(invoice, status, settled, tip_height) : text_line(invoice, status, settled);
  }
  return out;
}

}  // namespace quintaros::till_app
