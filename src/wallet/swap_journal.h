// The swap recovery journal of the wallet database. This program keeps no swap records:
// it only checks a journal and refuses to work beside one that holds any, since those
// belong to an encrypted recovery workflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/record.h"

namespace quintaros::wallet::swap_journal {

inline constexpr size_t kMaxRecords = 64;
inline constexpr size_t kMaxPayloadBytes = 2'097'152;
inline constexpr uint64_t kMaxTotalBytes = 8'388'608;

struct Record {
  std::string id;  // lower-case UUID text
  uint64_t revision = 0;
  std::string payload;  // opaque; secret

  Record() = default;
  Record(std::string i, uint64_t r, std::string p) : id(std::move(i)), revision(r), payload(std::move(p)) {}
  Record(const Record&) = default;
  Record(Record&&) = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) = default;
  ~Record() { wipe(); }
  void wipe() noexcept;

  bool operator==(const Record&) const = default;
};

struct Journal {
  uint32_t v = 1;
  std::vector<Record> records;

  // The first failure's message, or none. Only version 1 without records passes.
  std::optional<std::string> check() const;

  bool operator==(const Journal&) const = default;
};

constexpr auto describe(std::type_identity<Record>) {
  return types::strict_record<Record>("Record", types::field("id", &Record::id),
                                      types::field("revision", &Record::revision),
                                      types::field("payload", &Record::payload));
}

constexpr auto describe(std::type_identity<Journal>) {
  return types::strict_record<Journal>("Journal", types::field("v", &Journal::v),
                                       types::field("records", &Journal::records));
}

}  // namespace quintaros::wallet::swap_journal
