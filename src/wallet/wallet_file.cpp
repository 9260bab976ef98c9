/*
 * Converts the wallet database between its records and JSON text, and overwrites the secrets those
 * records hold. Reading and writing both go through the record descriptions in the header, so they
 * share one list of keys. A save gets its text from database_text, which serialises first and
 * checks the finished text afterwards.
 */
#include "wallet/wallet_file.h"

#include "types/json_reader.h"
#include "types/json_writer.h"
#include "types/secret.h"
#include "wallet/text.h"

namespace quintaros::wallet {

void OwnedOutput::wipe() noexcept {
  wipe_string(blind_hex);
  wipe_string(key_offset_hex);
  wipe_string(memo);
  // Goes through secure_wipe because the destructor calls this, and a compiler may drop a plain
  // store to a dying object.
  types::secure_wipe(&value, sizeof value);
}

void HistoryEntry::wipe() noexcept {
  wipe_string(memo);
  if (raw) wipe_string(*raw);
  types::secure_wipe(&amount, sizeof amount);
  types::secure_wipe(&fee, sizeof fee);
}

void AirSignature::wipe() noexcept {
  wipe_string(intent);
  wipe_string(raw);
}

void WalletFile::wipe() noexcept {
  for (auto& o : outputs) o.wipe();
  for (auto& h : history) h.wipe();
  for (auto& [k, a] : air_signed) a.wipe();
  for (auto& r : swap_journal.records) r.wipe();
}

std::expected<WalletFile, types::JsonError> read_wallet_file(std::string_view text) {
  return types::from_json<WalletFile>(text);
}

std::string write_wallet_file(const WalletFile& file) { return types::to_json_pretty(file); }

std::optional<std::string> database_text(const WalletFile& file) {
  std::string text = write_wallet_file(file);
  if (is_valid_utf8_fast(text)) return text;
  // The refused text already holds copies of the secrets.
  wipe_string(text);
  return std::nullopt;
}

std::set<Commitment> pending_input_commits(const std::vector<HistoryEntry>& history) {
  std::set<Commitment> held;
  for (const HistoryEntry& h : history)
    if (h.is_pending_send()) held.insert(h.spent_commits.begin(), h.spent_commits.end());
  return held;
}

}  // namespace quintaros::wallet
