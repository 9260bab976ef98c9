// Sequential reads of a file through one bounded buffer: the chain file's records are
// read a few megabytes at a time instead of the whole file at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "storage/env.h"
#include "types/bytes.h"

namespace quintaros::storage::detail {

class FileWindow {
 public:
  // `size`: the file's length as stat saw it; nothing past it is read.
  FileWindow(Env& env, std::filesystem::path file, uint64_t size, uint64_t chunk = uint64_t{4} << 20)
      : env_(env), file_(std::move(file)), size_(size), chunk_(chunk) {}

  uint64_t size() const { return size_; }

  // The bytes [offset, offset + length), valid until the next call; none when the file
  // cannot be read or holds fewer. A range outside the buffer refills it from `offset`.
  std::optional<types::ByteSpan> at(uint64_t offset, uint64_t length) {
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    if (offset < start_ || offset + length > start_ + buf_.size()) {
      auto read = env_.read_at(file_, offset, std::min(std::max(length, chunk_), size_ - offset));
      if (!read || read->size() < length) return std::nullopt;
      buf_ = std::move(*read);
      start_ = offset;
    }
    return types::ByteSpan(buf_).subspan(offset - start_, length);
  }

 private:
  Env& env_;
  std::filesystem::path file_;
  uint64_t size_;
  uint64_t chunk_;
  uint64_t start_ = 0;
  types::Bytes buf_;
};

}  // namespace quintaros::storage::detail
