// The binary form: fixed-width little-endian integers, u64 length prefixes, no names.
//
//   Bytes b = to_binary(sig);                              // 64 bytes
//   auto sig = from_binary<SchnorrSig>(b);                 // bytes after the record are left unread
//   auto st = from_binary_stream<Snapshot>(in, limit);     // "the size limit has been reached"
//   write_binary_limited(file, snapshot, limit);           // size checked before any byte is written
//
// Layout: u8/u32/u64 by width; bool one byte 0/1; fixed arrays raw; byte lists, texts and
// lists a u64 count then the elements; optionals a 0 or 1 byte then the value; records
// their fields in declared order; enumerations a u32 variant index then any data.
// A list's length prefix is never trusted for allocation: at most 1 MiB of elements is
// reserved ahead, so a corrupt prefix ends in "io error: unexpected end of file".
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "types/bytes.h"
#include "types/io.h"
#include "types/record.h"

namespace quintaros::types {

struct BinaryError {
  enum class Kind { Io, InvalidUtf8, InvalidBool, InvalidTag, SizeLimit, Custom };
  Kind kind = Kind::Custom;
  std::string message;

  static BinaryError io(const IoError& e) { return {Kind::Io, "io error: " + e.message}; }
  static BinaryError size_limit() { return {Kind::SizeLimit, "the size limit has been reached"}; }

  std::string to_string() const { return message; }
  bool operator==(const BinaryError&) const = default;
};

class BinaryReader {
 public:
  static constexpr uint64_t kNoLimit = UINT64_MAX;
  static constexpr size_t kMaxReserveBytes = 1024 * 1024;

  explicit BinaryReader(ByteSpan data) : p_(data.data()), end_(data.data() + data.size()) {}
  BinaryReader(ByteStream& stream, uint64_t limit) : p_(nullptr), end_(nullptr), stream_(&stream), limit_(limit) {}
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  bool failed() const { return failed_; }
  BinaryError take_error() { return std::move(error_); }
  uint64_t consumed() const { return consumed_; }

  template <class U>
  bool read_uint(U& v) {
    uint8_t b[sizeof(U)];
    if (!read_fixed(b, sizeof(U))) return false;
    uint64_t x = 0;
    for (size_t i = sizeof(U); i-- > 0;) x = (x << 8) | b[i];
    v = static_cast<U>(x);
    return true;
  }
  bool read_bool(bool& v);
  bool read_string(std::string& v);
  bool read_byte_array(std::span<uint8_t> out) { return read_bytes_counted(out.data(), out.size()); }
  bool read_byte_list(std::vector<uint8_t>& out);
  bool read_unit_variant(const EnumNames& names, size_t& index);

  template <class T>
  bool read_optional(std::optional<T>& v) {
    uint8_t tag = 0;
    if (!read_uint(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return bad_tag(tag);
    v.emplace();
    return Codec<T>::read(*this, *v);
  }

  template <class T>
  bool read_vector(std::vector<T>& v) {
    uint64_t n = 0;
    if (!read_uint(n)) return false;
    v.clear();
    v.reserve(reserve_count(n, sizeof(T)));
    for (uint64_t i = 0; i < n; ++i) {
      v.emplace_back();
      if (!Codec<T>::read(*this, v.back())) return false;
    }
    return true;
  }

  template <class T, class D>
  bool read_record(T& out, const D& d) {
    bool ok = true;
    for_each_field(d, [&](const auto& f, size_t) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if (ok) ok = Codec<M>::read(*this, out.*f.member);
    });
    return ok;
  }

 private:
  bool fail(BinaryError e);
  bool bad_tag(uint8_t tag);
  // A primitive of n bytes: the limit is checked for all n before reading.
  bool read_fixed(uint8_t* dst, size_t n);
  // n single bytes: as many as the limit allows are read before it is reported.
  bool read_bytes_counted(uint8_t* dst, size_t n);
  bool read_raw(uint8_t* dst, size_t n);
  bool refill();
  size_t growth_step(uint64_t wanted) const;
  // Elements to reserve for a list whose prefix says n: at most 1 MiB of them, and from a
  // slice no more than the bytes left could hold (every element but an empty record takes one).
  size_t reserve_count(uint64_t n, size_t element_size) const {
    uint64_t cap = kMaxReserveBytes / std::max<size_t>(element_size, 1);
    if (!stream_) cap = std::min<uint64_t>(cap, static_cast<uint64_t>(end_ - p_) + 1);
    return static_cast<size_t>(std::min<uint64_t>(n, cap));
  }

  const uint8_t* p_;
  const uint8_t* end_;
  ByteStream* stream_ = nullptr;
  std::vector<uint8_t> window_;
  uint64_t limit_ = kNoLimit;
  uint64_t consumed_ = 0;
  bool failed_ = false;
  BinaryError error_;
};

template <class Sink>
class BinaryWriter {
 public:
  explicit BinaryWriter(Sink& sink) : sink_(sink) {}

  IoResult finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

  template <class U>
  void write_uint(U v) {
    uint8_t b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    put(b, sizeof(U));
  }
  void write_bool(bool v) { write_uint(static_cast<uint8_t>(v ? 1 : 0)); }
  void write_string(std::string_view s) {
    write_uint(static_cast<uint64_t>(s.size()));
    put(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void write_byte_array(std::span<const uint8_t> b) { put(b.data(), b.size()); }
  void write_byte_list(std::span<const uint8_t> b) {
    write_uint(static_cast<uint64_t>(b.size()));
    put(b.data(), b.size());
  }
  template <class T>
  void write_vector(const std::vector<T>& v) {
    write_uint(static_cast<uint64_t>(v.size()));
    for (const T& e : v) Codec<T>::write(*this, e);
  }
  template <class T>
  void write_optional(const std::optional<T>& v) {
    write_uint(static_cast<uint8_t>(v ? 1 : 0));
    if (v) Codec<T>::write(*this, *v);
  }
  template <class T, class D>
  void write_record(const T& v, const D& d) {
    for_each_field(d, [&](const auto& f, size_t) {
      Codec<typename std::decay_t<decltype(f)>::Member>::write(*this, v.*f.member);
    });
  }
  void write_unit_variant(const EnumNames&, size_t index) { write_uint(static_cast<uint32_t>(index)); }

 private:
  void put(const uint8_t* p, size_t n) {
    if (error_ || n == 0) return;
    auto r = sink_.write(ByteSpan(p, n));
    if (!r) error_ = r.error();
  }
  Sink& sink_;
  std::optional<IoError> error_;
};

template <class T>
void append_binary(Bytes& out, const T& v) {
  BytesSink s(out);
  BinaryWriter<BytesSink> w(s);
  Codec<T>::write(w, v);
}

template <class T>
Bytes to_binary(const T& v) {
  Bytes out;
  append_binary(out, v);
  return out;
}

template <class T>
uint64_t binary_size(const T& v) {
  CountingSink s;
  BinaryWriter<CountingSink> w(s);
  Codec<T>::write(w, v);
  return s.count();
}

template <class T, class Sink>
std::expected<void, BinaryError> write_binary(Sink& sink, const T& v) {
  BinaryWriter<Sink> w(sink);
  Codec<T>::write(w, v);
  if (auto r = w.finish(); !r) return std::unexpected(BinaryError::io(r.error()));
  return {};
}

// Refuses a record bigger than `limit` before writing any of it.
template <class T, class Sink>
std::expected<void, BinaryError> write_binary_limited(Sink& sink, const T& v, uint64_t limit) {
  if (binary_size(v) > limit) return std::unexpected(BinaryError::size_limit());
  return write_binary(sink, v);
}

// One record from the front of `data`; the bytes after it are not looked at.
template <class T>
std::expected<T, BinaryError> from_binary(ByteSpan data) {
  BinaryReader r(data);
  T v{};
  if (Codec<T>::read(r, v)) return v;
  return std::unexpected(r.take_error());
}

// As from_binary, also giving how many bytes the record took.
template <class T>
std::expected<T, BinaryError> from_binary_prefix(ByteSpan data, size_t& consumed) {
  BinaryReader r(data);
  T v{};
  if (!Codec<T>::read(r, v)) return std::unexpected(r.take_error());
  consumed = static_cast<size_t>(r.consumed());
  return v;
}

// Reads at most `limit` bytes of the record from the stream (it may read ahead of it).
template <class T>
std::expected<T, BinaryError> from_binary_stream(ByteStream& in, uint64_t limit = BinaryReader::kNoLimit) {
  BinaryReader r(in, limit);
  T v{};
  if (Codec<T>::read(r, v)) return v;
  return std::unexpected(r.take_error());
}

}  // namespace quintaros::types
