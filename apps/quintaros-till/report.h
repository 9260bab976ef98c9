// The till's report: one line per invoice, for a person or as a compact JSON object, in
// the order the invoices were read. Every line is made from the verified replay only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wallet/counter_status.h"
#include "types/clock.h"
#include "wallet/counter.h"

namespace quintaros::till_app {

inline constexpr uint64_t kMaxConfirmations = 10'000;

namespace msg {
inline constexpr std::string_view kInvalidConfirmations = "Invalid confirmation policy";
}  // namespace msg

// "<reference>: <status> — <settlement>\n".
std::string text_line(const wallet::counter::Invoice& invoice, const wallet::counter::InvoiceStatus& status,
                      const wallet::counter::Settlement& settlement);
// {"asked_darks", "candidates", "invoice", "received_darks", "reference", "settlement",
// "tip_height", "view_only": true} compactly, then a line feed.
std::string json_line(const wallet::counter::Invoice& invoice, const wallet::counter::InvoiceStatus& status,
                      const wallet::counter::Settlement& settlement, uint64_t tip_height);

// The lines for every invoice, the clock read afresh for each.
std::string report(const std::vector<wallet::counter::Invoice>& invoices,
                   const std::vector<wallet::counter::Incoming>& incoming, uint64_t tip_height, uint64_t confirmations,
                   bool json, const types::Clock& clock);

}  // namespace quintaros::till_app
