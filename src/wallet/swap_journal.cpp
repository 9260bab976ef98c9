/*
 * Decides whether a swap journal lets the wallet work, giving the first failure as text.
 * Journal::check tests the version, the record count, each record and the total size before it
 * refuses any journal that holds records, so a malformed one gets the more exact message.
 */
#include "wallet/swap_journal.h"

#include <set>

#include "wallet/text.h"

namespace quintaros::wallet::swap_journal {

namespace {

// Checks form only: 36 characters, hyphens at 8, 13, 18 and 23, lower-case hex elsewhere. Upper
// case fails, so one ID cannot appear in two spellings.
bool is_uuid_text(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Record::wipe() noexcept { wipe_string(payload); }

std::optional<std::string> Journal::check() const {
  if (v != 1) return "Unsupported swap journal format. Preserve the original vault.";
  if (records.size() > kMaxRecords) return "Too many swap recovery records.";
  // Views into the records' own strings, valid because check() changes nothing.
  std::set<std::string_view> ids;
  uint64_t total = 0;
  for (const Record& r : records) {
    if (!is_uuid_text(r.id) || !ids.insert(r.id).second) return "Invalid or duplicate swap recovery ID.";
    if (r.revision == 0) return "Invalid swap recovery revision.";
    if (r.payload.empty() || r.payload.size() > kMaxPayloadBytes) return "Invalid swap recovery payload size.";
    if (__builtin_add_overflow(total, r.payload.size(), &total)) return "Swap journal size overflow.";
  }
  // Four payloads of 2'097'152 bytes reach the limit exactly and pass; a fifth fails here.
  if (total > kMaxTotalBytes) return "Swap journal exceeds its size limit.";
  if (!records.empty())
    return "Swap recovery data found in plaintext wallet storage. Preserve the file; use the encrypted recovery "
           "workflow.";
  return std::nullopt;
}

}  // namespace quintaros::wallet::swap_journal
