// The till's invoices: one compact JSON file per invoice in the "invoices" folder, named
// after its reference, created so that a crash leaves either no file or the whole one
// and an existing invoice is never overwritten.
//
// A new invoice is written to a private stage file (".stage-<pid>-<random>", created
// exclusively with mode 0600), fully synchronised, hard-linked to "<reference>.json" (the
// one step that claims the name: a second invoice of the same reference fails there with
// the system's "File exists"), unlinked from the stage name, and the folder is
// synchronised before success is reported. A stage file left by a crash has no "json"
// extension and is never counted or read.
//
// Reading goes through regular_private and refuses a file whose name and stored
// reference differ. One thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quintaros-till/cli.h"
#include "storage/env.h"
#include "types/clock.h"
#include "types/error.h"
#include "wallet/counter.h"

namespace quintaros::till_app {

inline constexpr size_t kMaxInvoices = 2000;
inline constexpr size_t kMaxReferenceBytes = 48;
inline constexpr size_t kMaxDescriptionBytes = 64;
inline constexpr uint64_t kMaxExpiresIn = 604'800;  // seven days

namespace msg {
inline constexpr std::string_view kInvalidDescription = "Invalid description";
inline constexpr std::string_view kInvoiceLimitReached = "Invoice limit reached";
inline constexpr std::string_view kInvalidReferenceOrExpiry = "Invalid invoice reference or expiry";
inline constexpr std::string_view kInvoiceLimitExceeded = "Invoice limit exceeded";
inline constexpr std::string_view kInvoiceIdentityMismatch = "Invoice identity mismatch";
}  // namespace msg

// 1 to 48 bytes of A-Z, a-z, 0-9, "-" and "_", the first a letter or digit.
bool valid_reference(std::string_view reference);
// At most 64 bytes of UTF-8 without a character in U+0000-U+001F or U+007F-U+009F.
bool valid_description(std::string_view description);
// Whether the name's extension (what follows its last "."; none when the only "." is
// the first character) is exactly "json".
bool has_json_extension(std::string_view name);

// Where the random part of a stage name comes from; the system random source unless a
// test fixes it.
using StageRandom = std::function<uint64_t()>;
uint64_t system_stage_random();

// Creates the invoice file of `request` in `invoices` through `env` and returns the
// invoice. Errors: the messages above, Invoice::check's, and the system's text for a
// failed step (after which no stage file is left; a failure of the final folder
// synchronisation leaves the complete invoice under its name).
std::expected<wallet::counter::Invoice, types::Error> create_invoice(storage::Env& env, const std::filesystem::path& invoices,
                                                              const InvoiceCommand& request, const types::Clock& clock,
                                                              const StageRandom& random = system_stage_random);

// Every invoice file of `invoices`, in listing order.
std::expected<std::vector<wallet::counter::Invoice>, types::Error> read_invoices(const std::filesystem::path& invoices);

}  // namespace quintaros::till_app
