/*
 * Pulls JSON values out of a byte span or a stream read window by window, in one forward pass with
 * one byte of lookahead. Callers skip white space and look at the next byte, then take a scalar,
 * or enter a container, step through it with seq_next() or map_next_key(), and leave it through
 * end_seq() or end_map(). The first failure is kept and later ones are dropped, so closing steps
 * still run after an error and the result is read from the failed state. Strings share one scratch
 * buffer and numbers one buffer of dropped digits. Values can also be skipped, or buffered as
 * ordered JSON until a variant's tag is known.
 */
#include "types/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "types/json_value.h"
#include "types/utf8.h"

namespace quintaros::types {

namespace {

// The wording matters beyond display: category_of() sorts an error by the prefix "EOF while
// parsing", so rewording one of these four would turn a truncated text into a syntax error for the
// caller.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr size_t kStreamChunk = 64 * 1024;

// Bytes that end the fast scan of a string: quote, backslash, control characters.
constexpr std::array<bool, 256> kEscape = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();


// Returns -1 for a byte that is no hex digit, which lets decode_hex_escape() take all four bytes
// first and judge them afterwards.
int hex_val(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

JsonError::Category category_of(std::string_view msg) {
  if (msg.starts_with("EOF while parsing")) return JsonError::Category::Eof;
  return JsonError::Category::Syntax;
}

// Tells whether sig * 10 + digit would pass UINT64_MAX without computing it. The limit is
// 18446744073709551615, so with sig at 1844674407370955161 a digit of 5 still fits and a 6 does
// not; any larger sig overflows with every digit.
bool overflows(uint64_t sig, uint64_t digit) {
  constexpr uint64_t kMax = UINT64_MAX;
  return sig >= kMax / 10 && (sig > kMax / 10 || digit > kMax % 10);
}

}  // namespace

// Keeps pointers into the text and copies nothing, so the text must outlive the parser and the
// string views it hands out.
JsonTextParser::JsonTextParser(ByteSpan text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// Starts with an empty window: nothing is read from the stream until a first byte is asked for and
// refill() runs.
JsonTextParser::JsonTextParser(ByteStream& stream) : begin_(nullptr), p_(nullptr), end_(nullptr), stream_(&stream) {}

// Replaces the window with the next chunk of the stream; false means end of input, a read error,
// or a parser over memory. The old bytes are overwritten, so whatever is still needed from them
// must be copied first, as parse_str() does with the run it has scanned.
bool JsonTextParser::refill() {
  if (!stream_ || at_eof_) return false;
  // Account for the lines of the window about to be dropped.
  for (const uint8_t* q = begin_; q < end_; ++q) {
    if (*q == '\n') {
      ++lines_before_;
      line_start_before_ = window_start_ + static_cast<uint64_t>(q - begin_) + 1;
    }
  }
  // window_start_ is the offset of begin_ in the whole input. It moves on only after the newline
  // count above, which still needs the old value to place the start of the current line.
  window_start_ += static_cast<uint64_t>(end_ - begin_);
  window_.resize(kStreamChunk);
  auto r = stream_->read(window_);
  if (!r) {
    window_.clear();
    begin_ = p_ = end_ = window_.data();
    at_eof_ = true;
    // The read error is recorded before the caller sees kEof. As the first failure wins, the "EOF
    // while parsing" message that follows is dropped and the category stays Io.
    fail(JsonError::Category::Io, r.error().message, std::nullopt);
    return false;
  }
  if (*r == 0) {
    window_.clear();
    begin_ = p_ = end_ = window_.data();
    at_eof_ = true;
    return false;
  }
  begin_ = p_ = window_.data();
  end_ = begin_ + *r;
  return true;
}

// Reached when the window holds no further byte. peeked_ is set only if a byte was really found,
// since position() adds one for it on a stream.
int JsonTextParser::peek_slow() {
  peeked_ = false;
  if (!refill()) return kEof;
  peeked_ = true;
  return *p_;
}

int JsonTextParser::next_slow() {
  peeked_ = false;
  if (!refill()) return kEof;
  return *p_++;
}

JsonTextParser::Pos JsonTextParser::position_of(uint64_t abs) const {
  size_t line = lines_before_;
  uint64_t line_start = line_start_before_;
  const uint64_t upto = std::min<uint64_t>(abs - window_start_, static_cast<uint64_t>(end_ - begin_));
  for (uint64_t i = 0; i < upto; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = window_start_ + i + 1;
    }
  }
  return {line + 1, static_cast<size_t>(abs - line_start)};
}

// A stream reader has already taken a looked-at byte from its source and counts it;
// a reader over memory does not.
JsonTextParser::Pos JsonTextParser::position() const {
  return position_of(index() + (stream_ && peeked_ ? 1 : 0));
}

// The place of the byte being looked at rather than of the last one taken. In memory that is one
// further on, capped at the end of the text: after the bracket of "[x" is taken, position() gives
// column 1 and this gives 2. On a stream position() has already counted the peeked byte.
JsonTextParser::Pos JsonTextParser::peek_position() const {
  if (stream_) return position();
  return position_of(std::min<uint64_t>(index() + 1, window_start_ + static_cast<uint64_t>(end_ - begin_)));
}

// Returns false in every case so that callers can return it directly. Only the first error is
// stored; without that, the closing steps run after a failure would overwrite the cause with a
// complaint about a missing bracket.
bool JsonTextParser::fail(JsonError::Category cat, std::string msg, std::optional<Pos> pos) {
  if (failed_) return false;
  failed_ = true;
  error_.category = cat;
  error_.message = std::move(msg);
  if (pos) {
    error_has_pos_ = true;
    error_.line = pos->line;
    error_.column = pos->column;
  }
  return false;
}

bool JsonTextParser::error(std::string_view msg) { return fail(category_of(msg), std::string(msg), position()); }
bool JsonTextParser::peek_error(std::string_view msg) { return fail(category_of(msg), std::string(msg), peek_position()); }
bool JsonTextParser::custom(std::string msg) { return fail(JsonError::Category::Data, std::move(msg), std::nullopt); }

// Gives a place to an error that was raised without one, such as those from custom(). Containers
// call it after their closing step, so an error about the whole container points behind its
// closing bracket when that could be taken.
void JsonTextParser::fix_position() {
  if (failed_ && !error_has_pos_) {
    Pos p = position();
    error_has_pos_ = true;
    error_.line = p.line;
    error_.column = p.column;
  }
}

// Counts one container level down and fails when the count reaches zero, so a remaining depth of 3
// admits two more nested containers. Each successful call needs a matching leave(), also on the
// error paths, and it comes before the bracket is taken.
bool JsonTextParser::enter() {
  if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
  return true;
}

// To be called once the whole value is read: only white space may follow. failed_ is looked at
// again after ws(), because fetching the next window may itself have failed with a read error.
bool JsonTextParser::finish() {
  if (!failed_ && ws() >= 0) peek_error(kTrailingCharacters);
  return !failed_;
}

// Takes the rest of a literal whose first letter the caller has already taken. What follows the
// word is not looked at: in "nullx" the x is left for the next step to refuse.
bool JsonTextParser::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    int c = next();
    if (c < 0) return error(kEofValue);
    if (c != static_cast<unsigned char>(*rest)) return error(kExpectedIdent);
  }
  return true;
}

// ---- numbers: the grammar and the failure points of a strict streaming parser.

bool JsonTextParser::parse_integer(bool positive, Number& n) {
  dropped_digits_.clear();
  int c = next();
  if (c < 0) return error(kEofValue);
  if (c == '0') {
    int d = peek_or_null();
    if (d >= '0' && d <= '9') return peek_error(kInvalidNumber);
    return parse_number(positive, 0, n);
  }
  if (c >= '1' && c <= '9') {
    uint64_t sig = static_cast<uint64_t>(c - '0');
    for (;;) {
      int d = peek_or_null();
      if (d >= '0' && d <= '9') {
        uint64_t digit = static_cast<uint64_t>(d - '0');
        // The digit that does not fit is left untaken, so that parse_long_integer() finds it as
        // its first one to drop.
        if (overflows(sig, digit)) return parse_long_integer(positive, sig, n);
        eat();
        sig = sig * 10 + digit;
        continue;
      }
      return parse_number(positive, sig, n);
    }
  }
  return error(kInvalidNumber);
}

bool JsonTextParser::parse_number(bool positive, uint64_t sig, Number& n) {
  int c = peek_or_null();
  if (c == '.') return parse_decimal(positive, sig, 0, n);
  if (c == 'e' || c == 'E') return parse_exponent(positive, sig, 0, n);
  if (positive) {
    n.kind = Number::Kind::U64;
    n.u = sig;
    return true;
  }
  // -0 and anything below the i64 range read as floating point.
  int64_t neg = static_cast<int64_t>(0 - sig);
  // The magnitude 9223372036854775808 is 2^63 and negates to the smallest int64_t, so it stays an
  // integer; 9223372036854775809 is one too many and becomes a double. Zero goes to the double
  // branch because an integer cannot hold the sign of -0.
  if (sig == 0 || sig > uint64_t{1} << 63 || neg >= 0) {
    n.kind = Number::Kind::F64;
    n.f = -static_cast<double>(sig);
  } else {
    n.kind = Number::Kind::I64;
    n.i = neg;
  }
  return true;
}

// Handles integers too long for 64 bits. sig stays as it is, and each further digit is kept as
// text and raises the exponent by one. For 18446744073709551616, sig is 1844674407370955161, the
// kept text is "6" and the exponent is 1.
bool JsonTextParser::parse_long_integer(bool positive, uint64_t sig, Number& n) {
  int exponent = 0;
  for (;;) {
    int c = peek_or_null();
    if (c >= '0' && c <= '9') {
      eat();
      dropped_digits_ += static_cast<char>(c);
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, sig, exponent, n);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, sig, exponent, n);
    } else {
      return f64_from_parts(positive, sig, exponent, n);
    }
  }
}

// Takes the point and folds the fraction into sig, lowering the exponent by one for each digit:
// 12.5 becomes 125 with exponent -1. At least one digit must follow the point; "1." is an invalid
// number if another byte follows and an end of input if none does.
bool JsonTextParser::parse_decimal(bool positive, uint64_t sig, int exponent_before, Number& n) {
  eat();
  int after = 0;
  for (;;) {
    int c = peek_or_null();
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (overflows(sig, digit)) return parse_decimal_overflow(positive, sig, exponent_before + after, n);
    eat();
    sig = sig * 10 + digit;
    --after;
  }
  if (after == 0) {
    if (peek() >= 0) return peek_error(kInvalidNumber);
    return peek_error(kEofValue);
  }
  int exponent = exponent_before + after;
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, sig, exponent, n);
  return f64_from_parts(positive, sig, exponent, n);
}

// Digits after the point that no longer fit are kept as text without touching the exponent, unlike
// those of parse_long_integer(). f64_from_parts() lowers the exponent once for each kept digit,
// which accounts for them.
bool JsonTextParser::parse_decimal_overflow(bool positive, uint64_t sig, int exponent, Number& n) {
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
    eat();
    dropped_digits_ += static_cast<char>(c);
  }
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, sig, exponent, n);
  return f64_from_parts(positive, sig, exponent, n);
}

bool JsonTextParser::parse_exponent(bool positive, uint64_t sig, int starting_exp, Number& n) {
  eat();
  bool positive_exp = true;
  int s = peek_or_null();
  if (s == '+') {
    eat();
  } else if (s == '-') {
    eat();
    positive_exp = false;
  }
  int c = next();
  if (c < 0) return error(kEofValue);
  if (c < '0' || c > '9') return error(kInvalidNumber);
  int exp = c - '0';
  for (;;) {
    int d = peek_or_null();
    if (d < '0' || d > '9') break;
    eat();
    int digit = d - '0';
    // Checked before multiplying, since exp is an int and overflowing it would be undefined. A
    // huge positive exponent on a nonzero significand is refused, while 0e99999999999 and
    // 1e-99999999999 have their remaining digits taken and read as zero with the written sign.
    if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
      // The exponent overflows: zero, unless that would be an infinity.
      if (sig != 0 && positive_exp) return error(kNumberOutOfRange);
      for (int e = peek_or_null(); e >= '0' && e <= '9'; e = peek_or_null()) eat();
      n.kind = Number::Kind::F64;
      n.f = positive ? 0.0 : -0.0;
      return true;
    }
    exp = exp * 10 + digit;
  }
  // The sum is made in 64 bits because two int values can exceed int, then clamped back; an
  // exponent that far out ends as out of range or as zero anyway.
  int64_t final_exp = positive_exp ? int64_t{starting_exp} + exp : int64_t{starting_exp} - exp;
  final_exp = std::clamp<int64_t>(final_exp, INT32_MIN, INT32_MAX);
  return f64_from_parts(positive, sig, static_cast<int>(final_exp), n);
}

// Rebuilds the number as decimal text and converts it once, which avoids the rounding of scaling a
// double by powers of ten. For 18446744073709551616 the text is "18446744073709551616e0": exponent
// 1 less the one dropped digit.
bool JsonTextParser::f64_from_parts(bool positive, uint64_t sig, int exponent, Number& n) {
  // The nearest double to the digits as written. Dropped digits count in the exponent
  // already when they stood before the point, so every one of them moves it back here.
  std::string digits = fmt::format("{}{}e{}", sig, dropped_digits_,
                                   int64_t{exponent} - static_cast<int64_t>(dropped_digits_.size()));
  double exact = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exact);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    n.kind = Number::Kind::F64;
    n.f = positive ? exact : -exact;
    return true;
  }
  // Out of range: past the largest double it is refused, below the smallest it is zero.
  const int64_t leading = static_cast<int64_t>(fmt::formatted_size("{}", sig)) + exponent;
  if (ec == std::errc::result_out_of_range && sig != 0 && leading > 0) return error(kNumberOutOfRange);
  n.kind = Number::Kind::F64;
  n.f = positive ? 0.0 : -0.0;
  return true;
}

// ---- strings

void JsonTextParser::push_codepoint(uint32_t cp) {
  if (cp < 0x80) {
    scratch_ += static_cast<char>(cp);
  } else if (cp < 0x800) {
    scratch_ += static_cast<char>(0xc0 | (cp >> 6));
    scratch_ += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    scratch_ += static_cast<char>(0xe0 | (cp >> 12));
    scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    scratch_ += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    scratch_ += static_cast<char>(0xf0 | (cp >> 18));
    scratch_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    scratch_ += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The four bytes are taken before any is checked, so a bad digit is reported after the
// fourth, and a stream that ends first is the end of the string.
bool JsonTextParser::decode_hex_escape(uint16_t& n) {
  // In memory the length is known at once, so a short escape moves to the end of the text and the
  // error is placed there. A stream has to go through next(), as the four digits may be split
  // between two windows.
  if (!stream_ && end_ - p_ < 4) {
    p_ = end_;
    peeked_ = false;
    return error(kEofString);
  }
  int digits[4];
  for (int& d : digits) {
    int c = next();
    if (c < 0) return error(kEofString);
    d = hex_val(c);
  }
  n = 0;
  for (int d : digits) {
    if (d < 0) return error(kInvalidEscape);
    n = static_cast<uint16_t>((n << 4) + d);
  }
  return true;
}

bool JsonTextParser::parse_escape() {
  int c = next();
  if (c < 0) return error(kEofString);
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return error(kInvalidEscape);
  }
}

// Decodes what follows a backslash and u, joining a surrogate pair into one code point. A trailing
// surrogate on its own is refused, and so is a leading one without its partner.
bool JsonTextParser::parse_unicode_escape() {
  uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_codepoint(n);
    return true;
  }
  // A leading surrogate must be followed by \u and a trailing one.
  int c = peek();
  if (c < 0) return error(kEofString);
  eat();
  if (c != '\\') return error(kUnexpectedEndOfHexEscape);
  c = peek();
  if (c < 0) return error(kEofString);
  eat();
  if (c != 'u') return error(kUnexpectedEndOfHexEscape);
  uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
  // Each half carries ten bits. For d83d and de00 the halves are 0x3d and 0x200, which join to
  // 0xf600, and adding 0x10000 gives 0x1f600.
  push_codepoint(((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000);
  return true;
}

// Reads a string whose opening quote is already taken. In memory and without escapes the view
// points straight into the text; otherwise it points into scratch_, which the next parse_str()
// clears, so a caller that reads on must copy it first.
bool JsonTextParser::parse_str(std::string_view& out) {
  scratch_.clear();
  bool copied = stream_ != nullptr;
  const uint8_t* start = p_;
  for (;;) {
    const uint8_t* q = p_;
    while (q < end_ && !kEscape[*q]) ++q;
    // The window ran out inside the string. The run scanned so far is saved before refill()
    // overwrites it; in memory refill() returns false and the string is unterminated.
    if (q == end_) {
      scratch_.append(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
      p_ = q;
      peeked_ = false;
      if (!refill()) return error(kEofString);
      start = p_;
      copied = true;
      continue;
    }
    p_ = q + 1;
    peeked_ = false;
    if (*q == '"') {
      if (copied) {
        scratch_.append(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
        out = scratch_;
      } else {
        out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
      }
      // UTF-8 is checked on the finished string, not piece by piece, since a multi-byte character
      // may be split between two windows.
      if (!check_utf8(as_bytes(out)).ok) return error(kInvalidCodePoint);
      return true;
    }
    if (*q == '\\') {
      // The plain run before the backslash goes in first because parse_escape() appends its
      // character straight to scratch_; the other order would swap them.
      scratch_.append(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
      copied = true;
      if (!parse_escape()) return false;
      start = p_;
      continue;
    }
    return error(kControlChar);
  }
}

bool JsonTextParser::ignore_escape() {
  int c = next();
  if (c < 0) return error(kEofString);
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': {
      uint16_t n = 0;
      return decode_hex_escape(n);
    }
    default: return error(kInvalidEscape);
  }
}

// Skipped strings are not decoded: neither their UTF-8 nor their surrogates are checked.
// A raw control character is reported in front of itself in memory, where the scan stops
// on it, and after itself in a stream, which has already taken it.
bool JsonTextParser::ignore_str() {
  for (;;) {
    const uint8_t* q = p_;
    while (q < end_ && !kEscape[*q]) ++q;
    p_ = q;
    peeked_ = false;
    if (q == end_) {
      if (!refill()) return error(kEofString);
      continue;
    }
    if (*q != '"' && *q != '\\' && !stream_) return error(kControlChar);
    p_ = q + 1;
    if (*q == '"') return true;
    if (*q == '\\') {
      if (!ignore_escape()) return false;
      continue;
    }
    return error(kControlChar);
  }
}

// Follows the grammar of parse_integer() but computes no value, so there is no range to exceed:
// 1e999 is passed over here and refused when read. A number cut short by the end of input is
// reported as invalid here, not as an end of input.
bool JsonTextParser::ignore_integer() {
  int c = next();
  if (c == '0') {
    int d = peek_or_null();
    if (d >= '0' && d <= '9') return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) eat();
  } else {
    return error(kInvalidNumber);
  }
  int d = peek_or_null();
  if (d == '.') return ignore_decimal();
  if (d == 'e' || d == 'E') return ignore_exponent();
  return true;
}

bool JsonTextParser::ignore_decimal() {
  eat();
  bool digit = false;
  for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) {
    eat();
    digit = true;
  }
  if (!digit) return peek_error(kInvalidNumber);
  int d = peek_or_null();
  if (d == 'e' || d == 'E') return ignore_exponent();
  return true;
}

bool JsonTextParser::ignore_exponent() {
  eat();
  int s = peek_or_null();
  if (s == '+' || s == '-') eat();
  int c = next();
  if (c < '0' || c > '9') return error(kInvalidNumber);
  for (int d = peek_or_null(); d >= '0' && d <= '9'; d = peek_or_null()) eat();
  return true;
}

// Skips one value with an explicit stack, so hostile nesting costs heap bytes, never
// stack frames. A skipped value nests within the same limit as a kept one: the limit is
// on the whole text, so a member nobody reads cannot carry what a read one may not.
bool JsonTextParser::ignore_value() {
  skip_stack_.clear();
  int enclosing = 0;  // 0: none
  int open = 0;       // containers opened inside the skipped value and not yet closed
  for (;;) {
    int c = ws();
    if (c < 0) return peek_error(kEofValue);
    int frame = 0;
    switch (c) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!ignore_integer()) return false; break;
      case '"': eat(); if (!ignore_str()) return false; break;
      case '[':
      case '{':
        // Gives the same limit as enter() without changing remaining_depth_: with 3 remaining, the
        // third nested container fails in both.
        if (++open >= remaining_depth_) return peek_error(kRecursionLimit);
        if (enclosing) skip_stack_.push_back(static_cast<uint8_t>(enclosing));
        enclosing = 0;
        eat();
        frame = c;
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (!ignore_integer()) return false;
          break;
        }
        return peek_error(kExpectedValue);
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!skip_stack_.empty()) {
      accept_comma = true;
      frame = skip_stack_.back();
      skip_stack_.pop_back();
    } else {
      return true;
    }
    for (;;) {
      int d = ws();
      // A comma counts only after an element. What follows it must be a value or key, so "[1,]"
      // fails on the next round with "expected value" rather than "trailing comma".
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        --open;
        if (skip_stack_.empty()) return true;
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma) return peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        break;
      }
      return peek_error(frame == '[' ? kEofList : kEofObject);
    }
    // In an object the key and colon are passed here, so the top of the loop sees just the
    // member's value, as it would see an array element.
    if (frame == '{') {
      int d = ws();
      if (d == '"') {
        eat();
      } else if (d >= 0) {
        return peek_error(kKeyMustBeString);
      } else {
        return peek_error(kEofObject);
      }
      if (!ignore_str()) return false;
      d = ws();
      if (d == ':') {
        eat();
      } else if (d >= 0) {
        return peek_error(kExpectedColon);
      } else {
        return peek_error(kEofObject);
      }
    }
    enclosing = frame;
  }
}

// Reports a value of the wrong type and returns false in every case. Scalars are parsed so that
// the message can quote them, which means a malformed one is reported for its own syntax error
// instead. Arrays and objects are only named and left untaken.
bool JsonTextParser::peek_invalid_type(std::string_view prefix, std::string_view expected) {
  std::string exp = std::string(prefix) + std::string(expected);
  int c = peek_or_null();
  std::string unexpected;
  if (c == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
    unexpected = "unit value";
  } else if (c == 't') {
    eat();
    if (!parse_ident("rue")) return false;
    unexpected = json_text::bool_value(true);
  } else if (c == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    unexpected = json_text::bool_value(false);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    bool positive = c != '-';
    if (!positive) eat();
    Number n;
    if (!parse_integer(positive, n)) return false;
    unexpected = n.kind == Number::Kind::U64   ? json_text::unsigned_value(n.u)
                 : n.kind == Number::Kind::I64 ? json_text::signed_value(n.i)
                                               : json_text::float_value(n.f);
  } else if (c == '"') {
    eat();
    std::string_view s;
    if (!parse_str(s)) return false;
    unexpected = json_text::string_value(s);
  } else if (c == '[') {
    unexpected = "sequence";
  } else if (c == '{') {
    unexpected = "map";
  } else {
    return peek_error(kExpectedValue);
  }
  custom(json_text::invalid_type(unexpected, exp));
  fix_position();
  return false;
}

bool JsonTextParser::parse_object_colon() {
  int c = ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c >= 0) return peek_error(kExpectedColon);
  return peek_error(kEofObject);
}

// Takes the closing bracket after the caller has read all the elements it wants. A further element
// is therefore an error: a comma is reported as trailing if the bracket follows it, and as
// trailing characters if anything else does.
bool JsonTextParser::end_seq() {
  int c = ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (ws() == ']') return peek_error(kTrailingComma);
    return peek_error(kTrailingCharacters);
  }
  if (c >= 0) return peek_error(kTrailingCharacters);
  return peek_error(kEofList);
}

bool JsonTextParser::end_map() {
  int c = ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return peek_error(kTrailingComma);
  if (c >= 0) return peek_error(kTrailingCharacters);
  return peek_error(kEofObject);
}

// Returns 1 with an element waiting, 0 at the closing bracket, which is left for end_seq(), and -1
// after a failure. first must start true and be passed unchanged to each call, as it decides
// whether a comma is required. In "[,1]" the comma is taken for the first element and refused by
// whatever reads it.
int JsonTextParser::seq_next(bool& first) {
  int c = ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = ws();
  } else if (c >= 0) {
    if (!first) return peek_error(kExpectedListCommaOrEnd), -1;
    first = false;
  } else {
    return peek_error(kEofList), -1;
  }
  if (c == ']') return peek_error(kTrailingComma), -1;
  if (c >= 0) return 1;
  return peek_error(kEofValue), -1;
}

// Returns like seq_next(), with the key read on 1 but the colon still waiting, so
// parse_object_colon() has to come next. The key view follows the lifetime rule of parse_str().
int JsonTextParser::map_next_key(bool& first, std::string_view& key) {
  int c = ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = ws();
  } else if (c >= 0) {
    if (!first) return peek_error(kExpectedObjectCommaOrEnd), -1;
    first = false;
  } else {
    return peek_error(kEofObject), -1;
  }
  if (c == '"') {
    eat();
    return parse_str(key) ? 1 : -1;
  }
  if (c == '}') return peek_error(kTrailingComma), -1;
  if (c >= 0) return peek_error(kKeyMustBeString), -1;
  return peek_error(kEofValue), -1;
}

// Reads an integer from 0 to max and writes out only on success. With max 255, 256 and -1 are
// refused as invalid values, while 1.0 and -0 are refused as an invalid type because they parse as
// floating point.
bool JsonTextParser::read_unsigned(uint64_t& out, uint64_t max, std::string_view name) {
  int c = ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '-' && (c < '0' || c > '9')) return peek_invalid_type(name);
  bool positive = c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_integer(positive, n)) return false;
  if (n.kind == Number::Kind::U64 && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.kind == Number::Kind::U64) custom(json_text::invalid_value(json_text::unsigned_value(n.u), name));
  else if (n.kind == Number::Kind::I64) custom(json_text::invalid_value(json_text::signed_value(n.i), name));
  else custom(json_text::invalid_type(json_text::float_value(n.f), name));
  fix_position();
  return false;
}

// ---- reader primitives

bool JsonTextReader::read_bool(bool& v) {
  int c = ws();
  if (c < 0) return peek_error(kEofValue);
  if (c == 't') {
    eat();
    if (!parse_ident("rue")) return false;
    v = true;
    return true;
  }
  if (c == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    v = false;
    return true;
  }
  return peek_invalid_type("a boolean");
}

bool JsonTextReader::read_string(std::string& v) {
  int c = ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '"') return peek_invalid_type("a string");
  eat();
  std::string_view s;
  if (!parse_str(s)) return false;
  v.assign(s);
  return true;
}

// The array must hold exactly out.size() numbers. Too few is a length error, and one too many is
// caught by end_seq(), which finds a comma where the bracket should be. On failure the elements
// already read stay in out.
bool JsonTextReader::read_byte_array(std::span<uint8_t> out) {
  int c = ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '[') return peek_invalid_type("an array of length ", std::to_string(out.size()));
  if (!enter()) return false;
  eat();
  bool first = true;
  for (size_t i = 0; i < out.size(); ++i) {
    int r = seq_next(first);
    if (r < 0) break;
    if (r == 0) {
      custom(json_text::invalid_length(i, fmt::format("an array of length {}", out.size())));
      break;
    }
    if (!read_uint(out[i])) break;
  }
  // Runs on failure too, to balance enter(). end_seq() then cannot replace the first error, but it
  // can take the bracket, so a length error is placed behind the array.
  leave();
  end_seq();
  fix_position();
  return !failed();
}

bool JsonTextReader::read_unit_variant(const EnumNames& names, size_t& index) {
  return read_variant(names, ~uint64_t{0}, [&](size_t i) { return index = i, true; });
}

bool JsonTextReader::read_unit_value() {
  int d = ws();
  if (d < 0) return peek_error(kEofValue);
  if (d != 'n') return peek_invalid_type("unit");
  eat();
  return parse_ident("ull");
}

// Uses error(), not peek_error(), so in memory an unexpected byte is reported one column earlier
// than peek_error() would place it.
bool JsonTextReader::end_variant() {
  int e = ws();
  if (e == '}') {
    eat();
    return true;
  }
  if (e >= 0) return error(kExpectedValue);
  return error(kEofObject);
}

// ---- variants and buffered content

bool JsonTextParser::read_variant_name(const EnumNames& names, size_t& index) {
  int c = ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '"') return peek_invalid_type("variant identifier");
  eat();
  std::string_view s;
  if (!parse_str(s)) return false;
  for (size_t i = 0; i < names.names.size(); ++i) {
    if (names.names[i] == s) {
      index = i;
      return true;
    }
  }
  custom(json_text::unknown_variant(s, names.names));
  fix_position();
  return false;
}

// Buffers one value of any kind, calling itself for nested ones; enter() bounds that recursion.
// Object members keep the order they were written in. After a failure the buffer may hold the part
// read so far, so the result must be checked before using it.
bool JsonTextParser::read_any(detail::JsonContent& buffered) {
  nlohmann::ordered_json& out = buffered.value;
  int c = ws();
  if (c < 0) return peek_error(kEofValue);
  switch (c) {
    case 'n': eat(); out = nullptr; return parse_ident("ull");
    case 't': eat(); out = true; return parse_ident("rue");
    case 'f': eat(); out = false; return parse_ident("alse");
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = nlohmann::ordered_json::array();
      bool first = true;
      for (;;) {
        if (seq_next(first) <= 0) break;
        detail::JsonContent e;
        if (!read_any(e)) break;
        out.push_back(std::move(e.value));
      }
      leave();
      end_seq();
      fix_position();
      return !failed();
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = nlohmann::ordered_json::object();
      bool first = true;
      for (;;) {
        std::string_view key;
        if (map_next_key(first, key) <= 0) break;
        std::string k(key);  // the view dies with the next string parsed
        detail::JsonContent v;
        if (!parse_object_colon() || !read_any(v)) break;
        append_content_entry(out, k, std::move(v.value));
      }
      leave();
      end_map();
      fix_position();
      return !failed();
    }
    default: break;
  }
  if (c != '-' && (c < '0' || c > '9')) return peek_error(kExpectedValue);
  bool positive = c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_integer(positive, n)) return false;
  if (n.kind == Number::Kind::U64) out = n.u;
  else if (n.kind == Number::Kind::I64) out = n.i;
  else out = n.f;
  return true;
}

// Finds the variant's name wherever it stands among the members and buffers the rest without it.
// With tag "type", {"a":1,"type":"x"} gives the index of "x" and the content {"a":1}. The array
// form ["x",1] gives the same index and the content [1], but there the tag has to come first.
bool JsonTextParser::buffer_tagged(const EnumNames& names, std::string_view tag, size_t& index,
                                   detail::JsonContent& buffered) {
  nlohmann::ordered_json& content = buffered.value;
  int c = ws();
  if (c < 0) return peek_error(kEofValue);
  if (c == '{') {
    if (!enter()) return false;
    eat();
    content = nlohmann::ordered_json::object();
    bool have_tag = false;
    bool first = true;
    for (;;) {
      std::string_view key;
      if (map_next_key(first, key) <= 0) break;
      if (key == tag) {
        // Refused before the second value is read, so index keeps the variant found first.
        if (have_tag) {
          custom(json_text::duplicate_field(tag));
          break;
        }
        if (!parse_object_colon() || !read_variant_name(names, index)) break;
        have_tag = true;
        continue;
      }
      std::string k(key);
      detail::JsonContent v;
      if (!parse_object_colon() || !read_any(v)) break;
      append_content_entry(content, k, std::move(v.value));
    }
    // Asked only when nothing else failed. The error carries no place of its own, so it is set
    // after end_map() and points behind the closing brace.
    if (!failed() && !have_tag) custom(json_text::missing_field(tag));
    leave();
    end_map();
    fix_position();
    return !failed();
  }
  if (c == '[') {
    // The tag first, then the payload's fields in declared order.
    if (!enter()) return false;
    eat();
    content = nlohmann::ordered_json::array();
    bool first = true;
    int r = seq_next(first);
    if (r == 0) custom(json_text::missing_field(tag));
    if (r > 0 && read_variant_name(names, index)) {
      for (;;) {
        if (seq_next(first) <= 0) break;
        detail::JsonContent e;
        if (!read_any(e)) break;
        content.push_back(std::move(e.value));
      }
    }
    leave();
    end_seq();
    fix_position();
    return !failed();
  }
  return peek_invalid_type("internally tagged enum ", names.type_name);
}

}  // namespace quintaros::types
