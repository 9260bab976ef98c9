/*
 * Cuts a chain file into records, length-prefixed or one per line, while reading it front to back
 * through one buffer. next() asks fill() for the bytes the framing needs, hands out a view into
 * buf_ and moves head_ and pos_ past the record. A later fill() may shift or reallocate the
 * buffer, which is why a payload lasts only until the following next(). The first failure stays in
 * failure_ and ends the stream.
 */
#include "storage/detail/frame_stream.h"

#include <algorithm>
#include <cstring>

namespace quintaros::storage::detail {

FrameStream::FrameStream(Env& env, std::filesystem::path file, codec::Format format, uint64_t chunk)
    : env_(env), file_(std::move(file)), format_(format), chunk_(std::max<uint64_t>(chunk, 8)) {}

bool FrameStream::fill(uint64_t n) {
  if (failure_) return false;
  if (!opened_) {
    opened_ = true;
    auto in = env_.open_readable(file_);
    if (!in) {
      failure_ = FrameFailure{0, StorageError::io(in.error(), file_.string())};
      return false;
    }
    in_ = std::move(*in);
  }
  while (tail_ - head_ < n && !at_end_) {
    // Leaves free space after tail_, since an empty span would read 0 bytes and pass for the end
    // of the file.
    if (buf_.size() - head_ < n || tail_ == buf_.size()) {
      // Keep the unconsumed bytes at the front, and room for the whole record.
      if (tail_ > head_) std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
      // Grown by doubling, so a long record costs few reads whatever the chunk.
      const uint64_t want = std::max<uint64_t>(n, chunk_);
      // With a 1 MiB chunk, a full 1 MiB buffer asked for one byte more grows to 2 MiB.
      if (buf_.size() < want) buf_.resize(static_cast<size_t>(std::max<uint64_t>(want, 2 * buf_.size())));
    }
    auto got = in_->read(std::span(buf_).subspan(tail_));
    if (!got) {
      failure_ = FrameFailure{pos_, StorageError::io(got.error(), file_.string())};
      return false;
    }
    if (*got == 0) at_end_ = true;
    tail_ += *got;
    offset_ += *got;
  }
  return tail_ - head_ >= n;
}

// Reports pos_ as the failing record's start, so callers must not have moved it past that point.
std::optional<FrameStream::Frame> FrameStream::fail(StorageError e) {
  failure_ = FrameFailure{pos_, std::move(e)};
  return std::nullopt;
}

// Only builds the failure and leaves failure_ unset: the stream would go on, so stopping is up to
// the caller.
FrameFailure FrameStream::corrupt(const Frame& frame, std::string_view reason) const {
  if (format_ == codec::Format::Binary && frame.index == 0 && first_json_) {
    return FrameFailure{0, StorageError::corrupt(msg::json_in_binary_file(files::kBlocksJsonl))};
  }
  return FrameFailure{frame.start, StorageError::corrupt(msg::corrupt_record(frame.index, reason))};
}

std::optional<FrameStream::Frame> FrameStream::next() {
  if (failure_) return std::nullopt;
  if (format_ == codec::Format::Binary) {
    // Done before any byte is consumed, because corrupt() may need the answer once head_ has moved
    // on. The finding refuses nothing by itself. A valid first record of 123 bytes has the prefix
    // 7B 00 00 00: it opens with "{", and the zero byte after it clears first_json_ again.
    if (index_ == 0 && pos_ == 0) {
      // A JSON-lines file read as binary fails at its first record; only then does its
      // first line count: a "{" after blanks and no zero byte before the line ends (a
      // length prefix always holds one).
      size_t i = 0;
      bool decided = false;
      while (!decided) {
        fill(i + 1);
        if (failure_) return std::nullopt;
        if (tail_ - head_ <= i) break;
        for (; i < tail_ - head_ && !decided; ++i) {
          const uint8_t c = buf_[head_ + i];
          if (!first_json_ && is_blank(c)) continue;
          if (!first_json_ && c != '{') decided = true;
          else if (c == 0) first_json_ = false, decided = true;
          else if (c == '\n') decided = true;
          else first_json_ = true;
        }
      }
    }
    auto refuse = [&](StorageError e) {
      if (index_ == 0 && first_json_) e = StorageError::corrupt(msg::json_in_binary_file(files::kBlocksJsonl));
      return fail(std::move(e));
    };
    if (!fill(4)) {
      if (failure_) return std::nullopt;
      if (tail_ == head_) return std::nullopt;  // the end, between records
      return refuse(StorageError::corrupt(msg::truncated_prefix(index_)));
    }
    const uint64_t declared = types::read_le32(buf_.data() + head_);
    // Checked before the payload is requested, so a damaged prefix cannot make the buffer grow
    // towards 4 GiB.
    if (declared > files::kMaxRecordBytes) return refuse(StorageError::corrupt(msg::record_claims(index_, declared)));
    if (!fill(4 + declared)) {
      if (failure_) return std::nullopt;
      return refuse(StorageError::corrupt(msg::truncated_payload(index_, declared, kShortRead)));
    }
    // start and end include the prefix: a 10-byte payload at offset 0 gives 0 and 14.
    Frame frame{types::ByteSpan(buf_).subspan(head_ + 4, static_cast<size_t>(declared)), index_++, pos_, pos_ + 4 + declared};
    head_ += static_cast<size_t>(4 + declared);
    pos_ = frame.end;
    return frame;
  }

  for (;;) {
    // One line: buffered whole while it may be a record; past the record limit it is
    // only counted.
    const uint64_t line_start = pos_;
    uint64_t dropped = 0;
    // Counted from head_, not from the buffer's front, so it stays right when fill() moves the
    // bytes.
    size_t scanned = 0;
    bool blank = true, ended = false;
    for (;;) {
      if (!fill(scanned + 1)) {
        if (failure_) return std::nullopt;
        if (tail_ - head_ <= scanned) break;
      }
      size_t i = head_ + scanned;
      while (i < tail_ && buf_[i] != '\n') blank = blank && is_blank(buf_[i]), ++i;
      scanned = i - head_;
      if (i < tail_) {
        ended = true;
        break;
      }
      if (dropped + scanned > files::kMaxRecordBytes) {
        dropped += scanned;
        pos_ += scanned;
        head_ = tail_;
        scanned = 0;
      }
    }
    const uint64_t length = dropped + scanned;
    if (length == 0 && !ended) return std::nullopt;  // the end of the file
    const uint64_t next = line_start + length + (ended ? 1 : 0);
    const size_t taken = scanned + (ended ? 1 : 0);
    // Tested before the length limit, so a blank line of any length is skipped and takes no index.
    if (blank) {
      head_ += taken;
      pos_ = next;
      continue;
    }
    if (length > files::kMaxRecordBytes) {
      // Dropping bytes moved pos_ into the line; fail() needs its start.
      pos_ = line_start;
      return fail(StorageError::corrupt(msg::corrupt_record(index_, msg::record_limit(length))));
    }
    Frame frame{types::ByteSpan(buf_).subspan(head_, scanned), index_++, line_start, next};
    head_ += taken;
    pos_ = next;
    return frame;
  }
}

}  // namespace quintaros::storage::detail
