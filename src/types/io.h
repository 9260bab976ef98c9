// Byte sinks and sources that the record writers and readers stream through.
//
// Sinks have one operation, write(bytes) -> expected<void, IoError>, and the writers
// are templates over it, so a growable buffer costs an append and nothing more:
//   StringSink / BytesSink   append to a caller's std::string / Bytes; never fail
//   BoundedBuffer            one outgoing peer message with a fixed byte limit
//   BufferedFile             a buffered writer over a POSIX fd the caller owns
// Sources are ByteStream implementations (MemoryStream, FdStream) read in chunks.
// None of these are thread-safe; each belongs to one writer or reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/bytes.h"

namespace quintaros::types {

struct IoError {
  enum class Kind { InvalidData, InvalidInput, UnexpectedEof, WriteZero, Interrupted, Other };
  Kind kind = Kind::Other;
  std::string message;

  static IoError invalid_data(std::string m) { return {Kind::InvalidData, std::move(m)}; }
  static IoError unexpected_eof() { return {Kind::UnexpectedEof, "unexpected end of file"}; }
  // "<strerror> (os error N)", the form programs print for system failures.
  static IoError from_errno(int err);

  std::string to_string() const { return message; }
  bool operator==(const IoError&) const = default;
};

using IoResult = std::expected<void, IoError>;

class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  IoResult write(ByteSpan b) {
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }

 private:
  std::string& out_;
};

class BytesSink {
 public:
  explicit BytesSink(Bytes& out) : out_(out) {}
  IoResult write(ByteSpan b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return {};
  }

 private:
  Bytes& out_;
};

// Counts bytes without storing them: sizes a record before a limited write.
class CountingSink {
 public:
  IoResult write(ByteSpan b) {
    count_ += b.size();
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// A write that would take the content past `limit` appends nothing and fails with
// InvalidData "peer message exceeds {limit} bytes". Earlier writes stay.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t limit) : limit_(limit) {}
  IoResult write(ByteSpan b);
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }
  size_t limit() const { return limit_; }
  // A write was refused for the limit.
  bool overflowed() const { return overflowed_; }

 private:
  size_t limit_;
  Bytes bytes_;
  bool overflowed_ = false;
};

// Buffered writes to a file descriptor the caller opened and will close. Data reaches
// the descriptor on flush(), when the buffer fills, or (errors ignored) on destruction;
// call flush() to learn whether it got there.
class BufferedFile {
 public:
  explicit BufferedFile(int fd, size_t capacity = 64 * 1024);
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  IoResult write(ByteSpan b);
  IoResult flush();

 private:
  IoResult write_fd(const uint8_t* p, size_t n);
  int fd_;
  Bytes buf_;
  size_t capacity_;
};

// A source of bytes read in chunks. read() returns 0 only at the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::expected<size_t, IoError> read(std::span<uint8_t> out) = 0;
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(ByteSpan data) : data_(data) {}
  std::expected<size_t, IoError> read(std::span<uint8_t> out) override;

 private:
  ByteSpan data_;
};

// Reads a POSIX descriptor the caller owns; retries interrupted reads.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  std::expected<size_t, IoError> read(std::span<uint8_t> out) override;

 private:
  int fd_;
};

}  // namespace quintaros::types
