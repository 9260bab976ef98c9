// A chain file's records in order, read front to back through one reused buffer: the
// framing rules and messages of scan_frames (frames.h) without holding the file. The
// buffer grows only to hold the longest record seen (at most twice it), so a file of any
// length is read in pieces of at most `chunk` bytes or that.
//
//   FrameStream frames(env, file, format);
//   while (auto frame = frames.next()) decode(frame->payload);   // payload valid until next()
//   if (frames.failure()) ...                                     // where the good prefix ends, and why
//
// Thread rules: one owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "storage/codec_format.h"
#include "storage/detail/frames.h"
#include "storage/env.h"
#include "types/bytes.h"

namespace quintaros::storage::detail {

// What one read asks for at most, unless a record needs more.
inline constexpr uint64_t kReadChunk = uint64_t{1} << 20;

class FrameStream {
 public:
  struct Frame {
    types::ByteSpan payload;     // without the length prefix or the line end
    uint64_t index = 0;   // the record's place among the records
    uint64_t start = 0;   // byte offset of the record
    uint64_t end = 0;     // byte offset just past it
  };

  FrameStream(Env& env, std::filesystem::path file, codec::Format format, uint64_t chunk = kReadChunk);

  // The next record, or none at the end of the file or of its good framing prefix.
  std::optional<Frame> next();
  // Why the last next() returned none before the end of the file (Io when the file could
  // not be read), the offset being where the failing record starts.
  const std::optional<FrameFailure>& failure() const { return failure_; }
  // The failure a payload of `frame` that does not decode stands for: "block {} is
  // corrupt: {reason}", or for a binary file's first record that opens like JSON text,
  // the message that says so (as scan_frames).
  FrameFailure corrupt(const Frame& frame, std::string_view reason) const;
  // Bytes read from the file so far.
  uint64_t read_bytes() const { return offset_; }

 private:
  // Makes [pos_, pos_ + n) buffered, reading more as needed; false when the file ends
  // first (`n` is then what is there).
  bool fill(uint64_t n);
  std::optional<Frame> fail(StorageError e);

  Env& env_;
  std::filesystem::path file_;
  codec::Format format_;
  uint64_t chunk_;
  std::unique_ptr<ReadableFile> in_;
  bool opened_ = false;
  bool at_end_ = false;
  types::Bytes buf_;
  size_t head_ = 0;      // start of unconsumed bytes in buf_
  size_t tail_ = 0;      // end of valid bytes in buf_
  uint64_t pos_ = 0;     // file offset of buf_[head_]
  uint64_t offset_ = 0;  // file offset of buf_[tail_]
  uint64_t index_ = 0;
  bool first_json_ = false;  // the file's first line opens like JSON text (binary only)
  std::optional<FrameFailure> failure_;
};

}  // namespace quintaros::storage::detail
