/*
 * Creates and reads back the invoice files of one folder, with both directions sharing the checks
 * on references and on the file extension. Creating validates the request, builds the invoice and
 * publishes it through write_linked. Reading lists the folder, opens each JSON name through
 * regular_private and compares the parsed content with the name. The reader gives up on the first
 * bad file instead of skipping it, so one damaged invoice fails the entire listing.
 */
#include "quintaros-till/invoice_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>

#include "crypto/random.h"
#include "quintaros-till/private_file.h"
#include "types/bytes.h"
#include "types/fatal.h"
#include "types/json_reader.h"
#include "types/json_writer.h"
#include "types/utf8.h"

namespace quintaros::till_app {

namespace {

using wallet::counter::Invoice;

std::unexpected<types::Error> fail(std::string_view text) { return std::unexpected(types::Error(std::string(text))); }
std::unexpected<types::Error> fail(const std::error_code& ec) { return std::unexpected(types::Error(system_text(ec))); }

bool is_reference_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Counts the entries with a "json" extension, whatever their type; an entry that
// cannot be read is skipped.
std::expected<size_t, types::Error> count_invoice_names(const std::filesystem::path& invoices) {
  std::error_code ec;
  std::filesystem::directory_iterator it(invoices, ec);
  if (ec) return fail(ec);
  size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_json_extension(it->path().filename().native())) ++count;
  }
  return count;
}

// The stage-and-link sequence; the caller removes the stage file afterwards.
std::expected<void, types::Error> write_linked(storage::Env& env, const std::filesystem::path& invoices,
                                        const std::filesystem::path& stage, const std::filesystem::path& target,
                                        std::string_view text) {
  auto file = env.open_writable(stage, storage::OpenMode::ExclusivePrivate);
  if (!file) return fail(file.error());
  if (auto r = (*file)->append(types::as_bytes(text)); !r) return fail(r.error());
  // The bytes must reach the disk before the link gives them their final name, or a crash could
  // leave a named but incomplete invoice.
  if (auto r = (*file)->sync(); !r) return fail(r.error());
  if (auto r = env.link(stage, target); !r) return fail(r.error());
  // regular_private refuses a file with two links, so the invoice is readable only once the stage
  // name is gone. Removing it before sync_dir lets one folder sync cover both name changes.
  if (auto r = env.remove(stage); !r) return fail(r.error());
  if (auto r = env.sync_dir(invoices); !r) return fail(r.error());
  if (auto r = (*file)->close(); !r) return fail(r.error());
  return {};
}

}  // namespace

bool valid_reference(std::string_view reference) {
  if (reference.empty() || reference.size() > kMaxReferenceBytes) return false;
  if (reference.front() == '-' || reference.front() == '_') return false;
  for (char c : reference)
    if (!is_reference_char(c)) return false;
  return true;
}

bool valid_description(std::string_view description) {
  if (description.size() > kMaxDescriptionBytes || !types::is_valid_utf8(description)) return false;
  // Steps one whole character at a time. The text is known to be valid UTF-8 here, so i lands on a
  // lead byte at each step. C2 85 is refused as a control character, while C2 A9 passes and i
  // moves on by 2.
  for (size_t i = 0; i < description.size();) {
    const auto c = static_cast<unsigned char>(description[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are the two bytes C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < description.size() && static_cast<unsigned char>(description[i + 1]) <= 0x9F) return false;
    i += types::utf8_sequence_length(description.substr(i));
  }
  return true;
}

bool has_json_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // ".json" has its only dot at position 0 and so has no extension; "a.json" passes and "a.JSON"
  // does not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

uint64_t system_stage_random() {
  std::array<uint8_t, 8> bytes{};
  if (!crypto::system_random(bytes)) types::fatal("system random source failed");
  uint64_t v = 0;
  // The first byte ends up highest: six zero bytes followed by 01 02 give 258.
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

std::expected<Invoice, types::Error> create_invoice(storage::Env& env, const std::filesystem::path& invoices,
                                             const InvoiceCommand& request, const types::Clock& clock,
                                             const StageRandom& random) {
  // The order of these checks decides which message a request with several faults gets:
  // description first, then the folder count, then reference and expiry.
  if (!valid_description(request.description)) return fail(msg::kInvalidDescription);
  auto count = count_invoice_names(invoices);
  if (!count) return std::unexpected(count.error());
  if (*count >= kMaxInvoices) return fail(msg::kInvoiceLimitReached);
  if (!valid_reference(request.reference) ||
      (request.expires_in && (*request.expires_in == 0 || *request.expires_in > kMaxExpiresIn)))
    return fail(msg::kInvalidReferenceOrExpiry);

  Invoice invoice;
  invoice.reference = request.reference;
  invoice.amount_darks = request.darks;
  invoice.description = request.description;
  invoice.created_unix = clock.now_unix();
  if (request.expires_in) invoice.expires_unix = clock.now_unix() + *request.expires_in;
  if (auto problem = invoice.check()) return fail(*problem);

  const std::filesystem::path target = invoices / (invoice.reference + ".json");
  // The stage file sits in the same folder as the target because a hard link cannot cross file
  // systems.
  const std::filesystem::path stage = invoices / fmt::format(".stage-{}-{}", ::getpid(), random());
  auto written = write_linked(env, invoices, stage, target, types::to_json_string(invoice));
  // Whatever happened, the stage name goes; an error removing it changes nothing for
  // the invoice, which is complete under its name or absent.
  if (auto info = env.stat(stage, false); !info || info->exists()) (void)env.remove(stage);
  if (!written) return std::unexpected(written.error());
  return invoice;
}

std::expected<std::vector<Invoice>, types::Error> read_invoices(const std::filesystem::path& invoices) {
  std::error_code ec;
  std::filesystem::directory_iterator it(invoices, ec);
  if (ec) return fail(ec);
  std::vector<Invoice> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec);
    const std::string name = it->path().filename().native();
    if (!has_json_extension(name)) continue;
    // Tested before the next file is opened: 2000 invoices load, and a 2001st JSON name fails the
    // read.
    if (out.size() == kMaxInvoices) return fail(msg::kInvoiceLimitExceeded);
    auto file = regular_private(it->path(), kInvoiceFileLimit);
    // A loose mode is the one refusal the user mends by hand: say which file and how.
    if (!file && file.error().message() == msg::kNotOwnerOnly)
      return std::unexpected(types::Error(fmt::format("{} (invoice {}; keep one link and run: chmod 600 {})", msg::kNotOwnerOnly,
                                               it->path().string(), it->path().string())));
    if (!file) return std::unexpected(file.error());
    auto text = file->read_text();
    if (!text) return std::unexpected(text.error());
    auto invoice = types::from_json<Invoice>(*text);
    if (!invoice) return std::unexpected(types::Error(invoice.error().to_string()));
    if (auto problem = invoice->check()) return fail(*problem);
    // 5 is the length of ".json". has_json_extension ensures at least one character before the
    // dot, so the subtraction cannot wrap; "A-17.json" has 9 bytes and gives the stem "A-17".
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
    if (!valid_reference(invoice->reference) || stem != invoice->reference) return fail(msg::kInvoiceIdentityMismatch);
    out.push_back(std::move(*invoice));
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop without
  // reaching its own check. Without this test a partial listing would pass as complete.
  if (ec) return fail(ec);
  return out;
}

}  // namespace quintaros::till_app
