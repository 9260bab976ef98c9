/*
 * Maps block heights to byte ranges of the chain file and reads blocks back through them. An
 * entry's position in the index is its height, so push must be called in height order without
 * gaps. replace_from swaps the entries from a height on, and holds and read look heights up in the
 * result.
 */
#include "storage/chain_archive.h"

#include "storage/codec.h"

namespace quintaros::storage {

ChainFileArchive::ChainFileArchive(Env& env, std::filesystem::path file, codec::Format format)
    : env_(env), file_(std::move(file)), format_(format) {}

uint64_t ChainFileArchive::records() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

uint64_t ChainFileArchive::end_of(uint64_t records) const {
  std::lock_guard lock(mutex_);
  if (records == 0 || records > entries_.size()) return 0;
  const Entry& e = entries_[records - 1];
  return e.offset + e.length;
}

void ChainFileArchive::replace_from(uint64_t records, std::vector<Record> next) {
  std::lock_guard lock(mutex_);
  // `records` must not exceed the indexed count, or `next` would land at lower heights than meant.
  if (records < entries_.size()) entries_.resize(records);
  entries_.insert(entries_.end(), next.begin(), next.end());
}

void ChainFileArchive::push(uint64_t offset, uint64_t length, const types::Hash256& hash) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{offset, length, hash});
}

bool ChainFileArchive::holds(uint64_t height, const types::Hash256& hash) const {
  std::lock_guard lock(mutex_);
  return height < entries_.size() && entries_[height].hash == hash;
}

std::expected<std::vector<consensus::Block>, consensus::ConsensusError> ChainFileArchive::read(uint64_t start,
                                                                                             uint64_t count) const {
  std::vector<Entry> wanted;
  {
    std::lock_guard lock(mutex_);
    // Subtracting `start` avoids the overflow that start + count could hit. A range past the end
    // is cut short: with 10 entries, start 8 and count 5 give heights 8 and 9.
    for (uint64_t h = start; h < entries_.size() && h - start < count; ++h) wanted.push_back(entries_[h]);
  }
  std::vector<consensus::Block> out;
  if (wanted.empty()) return out;
  // Records of consecutive heights lie one after another (JSON lines may have blank
  // lines between them): one read covers the whole run.
  const uint64_t first = wanted.front().offset;
  const uint64_t span = wanted.back().offset + wanted.back().length - first;
  auto bytes = env_.read_at(file_, first, span);
  if (!bytes || bytes->size() < span) return std::unexpected(consensus::ConsensusError::archive_unreadable(start));
  out.reserve(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    // File offsets become buffer offsets: records at 100 (length 40) and 141 (length 50) give a
    // span of 91, the second starting at 41.
    const types::ByteSpan record = types::ByteSpan(*bytes).subspan(wanted[i].offset - first, wanted[i].length);
    auto block = codec::decode_record(record, format_, start + i);
    if (!block) return std::unexpected(consensus::ConsensusError::archive_unreadable(start + i));
    out.push_back(std::move(*block));
  }
  return out;
}

}  // namespace quintaros::storage
