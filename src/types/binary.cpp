/*
 * Decodes the binary form from a memory slice, or from a stream through a window that is refilled
 * when it runs dry. Limits are checked above read_raw, which copies the bytes and counts them as
 * consumed. A failure returns false up the call chain while its error waits in the reader for
 * take_error. Output may be partly filled by then.
 */
#include "types/binary.h"

#include <fmt/format.h>

#include <algorithm>

#include "types/json_error.h"
#include "types/utf8.h"

namespace quintaros::types {

namespace {
constexpr size_t kStreamChunk = 64 * 1024;
}

bool BinaryReader::fail(BinaryError e) {
  // The first error stays: after refill records a stream error, read_raw also reports end of file,
  // which must not replace it.
  if (!failed_) {
    failed_ = true;
    error_ = std::move(e);
  }
  return false;
}

bool BinaryReader::bad_tag(uint8_t tag) {
  return fail({BinaryError::Kind::InvalidTag, fmt::format("tag for enum is not valid, found {}", tag)});
}

bool BinaryReader::refill() {
  if (!stream_) return false;
  window_.resize(kStreamChunk);
  auto r = stream_->read(window_);
  if (!r) return fail(BinaryError::io(r.error()));
  // No error is recorded for a plain end of stream; read_raw turns it into one.
  if (*r == 0) return false;
  p_ = window_.data();
  end_ = p_ + *r;
  return true;
}

bool BinaryReader::read_raw(uint8_t* dst, size_t n) {
  while (n > 0) {
    // A value may straddle two windows: with 3 bytes left of an 8-byte integer, one pass copies 3
    // and the next refills and copies 5.
    if (p_ == end_ && !refill()) return fail(BinaryError::io(IoError::unexpected_eof()));
    size_t k = std::min(n, static_cast<size_t>(end_ - p_));
    std::memcpy(dst, p_, k);
    p_ += k;
    dst += k;
    n -= k;
    consumed_ += k;
  }
  return true;
}

bool BinaryReader::read_fixed(uint8_t* dst, size_t n) {
  // The inner minimum keeps the unsigned subtraction from wrapping. With a limit of 10 and 8
  // consumed, a 4-byte read fails with nothing taken.
  if (n > limit_ - std::min(limit_, consumed_)) return fail(BinaryError::size_limit());
  return read_raw(dst, n);
}

bool BinaryReader::read_bytes_counted(uint8_t* dst, size_t n) {
  uint64_t room = limit_ - std::min(limit_, consumed_);
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, room));
  // With room for 3 of 5 bytes, input that ends within those 3 reports end of file, not the size
  // limit.
  if (!read_raw(dst, k)) return false;
  if (k < n) return fail(BinaryError::size_limit());
  return true;
}

// How far to grow a byte buffer before the next read: what the window holds (at least a
// page), so a prefix that promises more than the input has costs little before it fails.
size_t BinaryReader::growth_step(uint64_t wanted) const {
  size_t avail = std::max<size_t>(static_cast<size_t>(end_ - p_), 4096);
  return static_cast<size_t>(std::min<uint64_t>({wanted, avail, kMaxReserveBytes}));
}

bool BinaryReader::read_bool(bool& v) {
  uint8_t b = 0;
  if (!read_uint(b)) return false;
  if (b > 1) return fail({BinaryError::Kind::InvalidBool, fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b)});
  v = b == 1;
  return true;
}

bool BinaryReader::read_byte_list(std::vector<uint8_t>& out) {
  uint64_t n = 0;
  if (!read_uint(n)) return false;
  out.clear();
  out.reserve(reserve_count(n, 1));
  // Grow with the input rather than with the prefix.
  while (n > 0) {
    size_t k = growth_step(n);
    size_t at = out.size();
    out.resize(at + k);
    if (!read_bytes_counted(out.data() + at, k)) return false;
    n -= k;
  }
  return true;
}

bool BinaryReader::read_string(std::string& v) {
  uint64_t n = 0;
  if (!read_uint(n)) return false;
  // A text's length is checked against the limit as a whole.
  if (n > limit_ - std::min(limit_, consumed_)) return fail(BinaryError::size_limit());
  v.clear();
  while (n > 0) {
    size_t k = growth_step(n);
    size_t at = v.size();
    v.resize(at + k);
    if (!read_raw(reinterpret_cast<uint8_t*>(v.data()) + at, k)) return false;
    n -= k;
  }
  // Checked once the text is whole, since a multi-byte character may be split between two growth
  // steps.
  Utf8Check c = check_utf8(as_bytes(v));
  if (!c.ok) return fail({BinaryError::Kind::InvalidUtf8, "string is not valid utf8: " + utf8_error_text(c)});
  return true;
}

bool BinaryReader::read_unit_variant(const EnumNames& names, size_t& index) {
  uint32_t i = 0;
  if (!read_uint(i)) return false;
  if (i >= names.names.size()) {
    return fail({BinaryError::Kind::Custom,
                 json_text::invalid_value(json_text::unsigned_value(i),
                                          fmt::format("variant index 0 <= i < {}", names.names.size()))});
  }
  index = i;
  return true;
}

}  // namespace quintaros::types
