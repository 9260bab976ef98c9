// The chain file as a chain's archive: where each stored block's record lies, kept in
// memory, and the reads of older bodies from the file through the store's Env.
//
// The store fills the index as it loads and saves the file, and attaches the archive
// to the chain it returns (an unpruned chain only: a pruned file is rewritten from its
// base, so no offset would stay). Thread rules: any thread may call any function; one
// mutex guards the index and is never held across a read of the file. The Env must
// outlive the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "consensus/block_archive.h"
#include "storage/codec_format.h"
#include "storage/env.h"
#include "types/hash256.h"

namespace quintaros::storage {

class ChainFileArchive final : public consensus::BlockArchive {
 public:
  ChainFileArchive(Env& env, std::filesystem::path file, codec::Format format);

  const std::filesystem::path& file() const { return file_; }
  codec::Format format() const { return format_; }

  // Records indexed: those of heights 0 .. records() - 1.
  uint64_t records() const;
  // Where the first `records` records end: 0 for none, and 0 when fewer are indexed.
  uint64_t end_of(uint64_t records) const;
  // The next height's record: `length` bytes at `offset`, of the block `hash`.
  void push(uint64_t offset, uint64_t length, const types::Hash256& hash);

  struct Record {
    uint64_t offset = 0;
    uint64_t length = 0;
    types::Hash256 hash{};
  };
  // Keeps the records of heights below `records` and indexes `next` after them, in one
  // step, so a reader never finds the index cut short in between (a file cut, appended
  // to or rewritten there).
  void replace_from(uint64_t records, std::vector<Record> next);

  bool holds(uint64_t height, const types::Hash256& hash) const override;
  std::expected<std::vector<consensus::Block>, consensus::ConsensusError> read(uint64_t start,
                                                                               uint64_t count) const override;

 private:
  using Entry = Record;

  Env& env_;
  const std::filesystem::path file_;
  const codec::Format format_;
  mutable std::mutex mutex_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace quintaros::storage
