// The records of the wallet database: the document `WalletFile` with its owned outputs,
// history lines, carried-through air signatures and swap journal.
//
// The database is written only by this program, so its readers are strict: an unknown
// key, a key given twice, a missing required key or a value of the wrong kind fails the
// whole read, and nothing is repaired. The invoice record (counter.h) is the one record
// inside that skips unknown keys. Records may also be read positionally (an array of
// their values in key order); the writer never produces that form.
//
// Secret fields (scalars, values, memos, raw transactions, payloads) are overwritten when
// a record is destroyed, so copies and moved-from husks do not keep them in memory.
// Plain values; one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/commit.h"
#include "types/json_error.h"
#include "types/record.h"
#include "wallet/counter.h"
#include "wallet/swap_journal.h"

namespace quintaros::wallet {

using crypto::Commitment;

enum class Direction : uint8_t { Received = 0, Sent = 1, Mined = 2 };

inline constexpr std::string_view kDirectionJson[] = {"received", "sent", "mined"};
inline constexpr std::string_view kDirectionDebug[] = {"Received", "Sent", "Mined"};
inline constexpr types::EnumNames kDirectionNames{"Direction", kDirectionJson, kDirectionDebug};

struct OwnedOutput {
  Commitment commit;
  uint64_t value = 0;          // darks; secret
  std::string blind_hex;       // canonical scalar, 64 lower-case hex digits; secret
  std::string key_offset_hex;  // one-time key offset ko, same form; secret
  std::string memo;            // secret
  uint64_t height = 0;
  bool spent = false;
  bool is_coinbase = false;

  OwnedOutput() = default;
  OwnedOutput(const OwnedOutput&) = default;
  OwnedOutput(OwnedOutput&&) = default;
  OwnedOutput& operator=(const OwnedOutput&) = default;
  OwnedOutput& operator=(OwnedOutput&&) = default;
  ~OwnedOutput() { wipe(); }
  void wipe() noexcept;

  bool operator==(const OwnedOutput&) const = default;
};

struct HistoryEntry {
  Direction direction = Direction::Received;
  uint64_t amount = 0;  // secret
  uint64_t fee = 0;     // secret
  std::string memo;     // secret
  std::optional<uint64_t> height;
  std::string txid;
  uint64_t timestamp = 0;
  std::vector<Commitment> spent_commits;
  std::optional<std::string> raw;  // compact JSON of a sent transaction; secret
  bool quarantined = false;
  bool failed = false;

  HistoryEntry() = default;
  HistoryEntry(const HistoryEntry&) = default;
  HistoryEntry(HistoryEntry&&) = default;
  HistoryEntry& operator=(const HistoryEntry&) = default;
  HistoryEntry& operator=(HistoryEntry&&) = default;
  ~HistoryEntry() { wipe(); }
  void wipe() noexcept;

  // A sent line without a height that has not failed: its inputs are held.
  bool is_pending_send() const { return direction == Direction::Sent && !height && !failed; }

  bool operator==(const HistoryEntry&) const = default;
};

struct AirSignature {
  std::string intent;  // secret
  std::string raw;     // secret

  AirSignature() = default;
  AirSignature(const AirSignature&) = default;
  AirSignature(AirSignature&&) = default;
  AirSignature& operator=(const AirSignature&) = default;
  AirSignature& operator=(AirSignature&&) = default;
  ~AirSignature() { wipe(); }
  void wipe() noexcept;

  bool operator==(const AirSignature&) const = default;
};

struct WalletFile {
  std::vector<OwnedOutput> outputs;
  uint64_t scanned_to = 0;
  std::vector<HistoryEntry> history;
  uint64_t birth_height = 0;
  std::vector<std::string> reserved;  // commitment hex that coin selection never spends
  std::string scanned_tip;            // hex hash of the block at scanned_to; empty until seen
  std::vector<counter::Invoice> invoices;
  std::map<std::string, AirSignature> air_signed;  // carried through unchanged
  swap_journal::Journal swap_journal;

  void wipe() noexcept;
  bool operator==(const WalletFile&) const = default;
};

// Reads a database text. The reader's own error is returned (its message names the
// record: "struct WalletFile", "struct OwnedOutput", ...).
std::expected<WalletFile, types::JsonError> read_wallet_file(std::string_view text);

// The pretty form: two blanks per level, every member and array element on a line of
// its own, no line break after the closing brace.
std::string write_wallet_file(const WalletFile& file);

// The text a save writes, or nothing when a text in the records is not UTF-8: the
// opening refuses such a database, so it must never be written. A text it returns reads
// back as `file` (a journal without records as version 1).
std::optional<std::string> database_text(const WalletFile& file);

// The commitments held by pending sends (sent lines without height, not failed).
std::set<Commitment> pending_input_commits(const std::vector<HistoryEntry>& history);

namespace detail {
constexpr bool is_false(const bool& b) { return !b; }
constexpr bool is_none(const std::optional<std::string>& s) { return !s.has_value(); }
inline bool is_empty_map(const std::map<std::string, AirSignature>& m) { return m.empty(); }
inline bool journal_is_empty(const swap_journal::Journal& j) { return j.records.empty(); }
}  // namespace detail

constexpr auto describe(std::type_identity<OwnedOutput>) {
  using O = OwnedOutput;
  using types::defaulted_field;
  using types::field;
  return types::strict_record<O>("OwnedOutput", field("commit", &O::commit), field("value", &O::value),
                                 field("blind_hex", &O::blind_hex), field("key_offset_hex", &O::key_offset_hex),
                                 field("memo", &O::memo), field("height", &O::height), field("spent", &O::spent),
                                 defaulted_field("is_coinbase", &O::is_coinbase));
}

constexpr auto describe(std::type_identity<HistoryEntry>) {
  using H = HistoryEntry;
  using types::defaulted_field;
  using types::field;
  using types::omitted_when;
  return types::strict_record<H>(
      "HistoryEntry", field("direction", &H::direction), field("amount", &H::amount), field("fee", &H::fee),
      field("memo", &H::memo), field("height", &H::height), field("txid", &H::txid),
      field("timestamp", &H::timestamp), defaulted_field("spent_commits", &H::spent_commits),
      omitted_when(field("raw", &H::raw), detail::is_none),
      omitted_when(defaulted_field("quarantined", &H::quarantined), detail::is_false),
      omitted_when(defaulted_field("failed", &H::failed), detail::is_false));
}

constexpr auto describe(std::type_identity<AirSignature>) {
  return types::strict_record<AirSignature>("AirSignature", types::field("intent", &AirSignature::intent),
                                            types::field("raw", &AirSignature::raw));
}

constexpr auto describe(std::type_identity<WalletFile>) {
  using W = WalletFile;
  using types::defaulted_field;
  using types::field;
  using types::omitted_when;
  return types::strict_record<W>(
      "WalletFile", field("outputs", &W::outputs), field("scanned_to", &W::scanned_to),
      defaulted_field("history", &W::history), defaulted_field("birth_height", &W::birth_height),
      defaulted_field("reserved", &W::reserved), defaulted_field("scanned_tip", &W::scanned_tip),
      defaulted_field("invoices", &W::invoices),
      omitted_when(defaulted_field("air_signed", &W::air_signed), detail::is_empty_map),
      omitted_when(defaulted_field("swap_journal", &W::swap_journal), detail::journal_is_empty));
}

}  // namespace quintaros::wallet

template <>
struct quintaros::types::Codec<quintaros::wallet::Direction>
    : quintaros::types::UnitEnumCodec<quintaros::wallet::Direction, quintaros::wallet::kDirectionNames> {};
