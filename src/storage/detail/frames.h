// The framing of chain files, apart from what a record holds: binary files are records of
// a 4-byte little-endian length and that many payload bytes; JSON-lines files hold one
// record per line. The decoder of a record is a parameter, so the framing rules and
// their messages are one piece of code for every record type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/codec_format.h"
#include "storage/data_files.h"
#include "storage/storage_error.h"
#include "types/bytes.h"

namespace quintaros::storage::detail {

// What a short read of a declared payload reports.
inline constexpr std::string_view kShortRead = "unexpected end of file";

struct FrameFailure {
  uint64_t offset = 0;  // where the failing record starts: the end of the last good one
  StorageError error;
};

template <class T>
struct Frames {
  std::vector<T> records;
  std::vector<uint64_t> starts;  // byte offset where each record starts
  std::vector<uint64_t> ends;    // byte offset just past each record
  std::optional<FrameFailure> failure;
};

inline bool is_blank(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// `decode(payload)` -> std::expected<T, std::string> (the reason a payload is corrupt).
// Stops at the first failure; what was decoded before it is kept.
template <class T, class Decode>
Frames<T> scan_frames(types::ByteSpan data, codec::Format format, Decode&& decode) {
  Frames<T> out;
  auto fail = [&](uint64_t at, StorageError e) { out.failure = FrameFailure{at, std::move(e)}; };

  if (format == codec::Format::Binary) {
    // A JSON-lines file read as binary fails at its first record; only then is the
    // content worth a look. Guessing from the first byte first would refuse valid files
    // whose first length has a low byte of '{'. A length prefix always holds a zero byte
    // (records stay below 2^24 bytes), JSON text never does.
    auto fail_first = [&](StorageError e) {
      size_t i = 0;
      while (i < data.size() && is_blank(data[i])) ++i;
      bool json = i < data.size() && data[i] == '{';
      for (; json && i < data.size() && data[i] != '\n'; ++i) json = data[i] != 0;
      if (json) e = StorageError::corrupt(msg::json_in_binary_file(files::kBlocksJsonl));
      fail(0, std::move(e));
    };
    uint64_t pos = 0;
    for (uint64_t index = 0; pos < data.size(); ++index) {
      auto refuse = [&](StorageError e) {
        if (index == 0) fail_first(std::move(e));
        else fail(pos, std::move(e));
        return out;
      };
      const uint64_t left = data.size() - pos;
      if (left < 4) return refuse(StorageError::corrupt(msg::truncated_prefix(index)));
      const uint64_t declared = types::read_le32(data.data() + pos);
      if (declared > files::kMaxRecordBytes) return refuse(StorageError::corrupt(msg::record_claims(index, declared)));
      if (left - 4 < declared) {
        return refuse(StorageError::corrupt(msg::truncated_payload(index, declared, kShortRead)));
      }
      auto item = decode(data.subspan(pos + 4, declared));
      if (!item) return refuse(StorageError::corrupt(msg::corrupt_record(index, item.error())));
      out.records.push_back(std::move(*item));
      out.starts.push_back(pos);
      pos += 4 + declared;
      out.ends.push_back(pos);
    }
    return out;
  }

  uint64_t pos = 0;
  uint64_t index = 0;
  while (pos < data.size()) {
    uint64_t end = pos;
    while (end < data.size() && data[end] != '\n') ++end;
    const uint64_t next = end < data.size() ? end + 1 : end;
    const types::ByteSpan line = data.subspan(pos, end - pos);
    bool blank = true;
    for (uint8_t c : line) blank = blank && is_blank(c);
    if (!blank) {
      if (line.size() > files::kMaxRecordBytes) {
        return fail(pos, StorageError::corrupt(msg::corrupt_record(index, msg::record_limit(line.size())))), out;
      }
      auto item = decode(line);
      if (!item) return fail(pos, StorageError::corrupt(msg::corrupt_record(index, item.error()))), out;
      out.records.push_back(std::move(*item));
      out.starts.push_back(pos);
      out.ends.push_back(next);
      ++index;
    }
    pos = next;
  }
  return out;
}

}  // namespace quintaros::storage::detail
