#include "wallet/page_reader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "types/detail/record_reading.h"

namespace quintaros::wallet {

namespace {

// A reader of the record forms over a subset of JSON. Every primitive answers false
// the moment the text leaves the subset; nothing is reported, since the general reader
// reads such text again and gives the answer. Within the subset the rules are the
// general reader's: keys in any order, unknown keys skipped (refused by a strict
// record), a repeated or missing field refused, arrays of field values accepted.
//
// Left to the general reader (false here): escapes, control and non-ASCII bytes in
// strings; signs, fractions, exponents and leading zeros in numbers; numbers above the
// field's range; an unknown key whose value is not a number, string, true, false or
// null; variants with data and variants written as objects; maps.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), end_(p_ + text.size()) {}

  template <class U>
  bool read_uint(U& v) {
    uint64_t x = 0;
    if (!skip_ws_then_number(x, static_cast<U>(~U{0}))) return false;
    v = static_cast<U>(x);
    return true;
  }

  bool read_bool(bool& v) {
    ws();
    if (literal("true")) {
      v = true;
      return true;
    }
    if (literal("false")) {
      v = false;
      return true;
    }
    return false;
  }

  bool read_string(std::string& v) {
    std::string_view s;
    if (ws() != '"' || !string_body(s)) return false;
    v.assign(s);
    return true;
  }

  bool read_byte_array(std::span<uint8_t> out) {
    if (ws() != '[') return false;
    const uint8_t* open = p_++;
    if (packed_bytes(out.data(), out.size()) == out.size() && p_[-1] == ']') return true;
    p_ = open + 1;
    if (out.empty()) return close(']');
    for (size_t i = 0; i < out.size(); ++i) {
      if (i > 0 && !comma()) return false;
      if (!byte_value(out[i])) return false;
    }
    return close(']');
  }

  // The list is gathered in a buffer kept across calls, so each list costs one
  // allocation of its exact size.
  bool read_byte_list(std::vector<uint8_t>& out) {
    if (ws() != '[') return false;
    const uint8_t* open = p_++;
    if (ws() == ']') {
      ++p_;
      out.clear();
      return true;
    }
    size_t n = 0;
    for (;;) {
      if (scratch_.size() < n + 1024) scratch_.resize(n + 1024);
      const size_t got = packed_bytes(scratch_.data() + n, 1024);
      n += got;
      if (got == 1024 && p_[-1] == ',') continue;
      if (got > 0 && p_[-1] == ']') {
        out.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
      }
      break;
    }
    // White space, or something the loop below refuses.
    p_ = open + 1;
    n = 0;
    for (;;) {
      uint8_t b = 0;
      if (!byte_value(b)) return false;
      if (scratch_.size() <= n) scratch_.resize(2 * n + 64);
      scratch_[n++] = b;
      const int c = ws();
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c != ']') return false;
      ++p_;
      break;
    }
    out.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }

  bool read_unit_variant(const types::EnumNames& names, size_t& index) {
    std::string_view s;
    if (ws() != '"' || !string_body(s)) return false;
    for (size_t i = 0; i < names.names.size(); ++i) {
      if (names.names[i] == s) {
        index = i;
        return true;
      }
    }
    return false;
  }

  template <class F>
  bool read_variant(const types::EnumNames&, uint64_t, F&&) {
    return false;
  }
  template <class F>
  bool read_tagged_variant(const types::EnumNames&, std::string_view, F&&) {
    return false;
  }
  template <class T>
  bool read_map(std::map<std::string, T>&) {
    return false;
  }

  template <class T>
  bool read_optional(std::optional<T>& v) {
    if (ws() == 'n') {
      if (!literal("null")) return false;
      v.reset();
      return true;
    }
    v.emplace();
    return types::Codec<T>::read(*this, *v);
  }

  template <class T>
  bool read_vector(std::vector<T>& v) {
    if (ws() != '[') return false;
    ++p_;
    v.clear();
    if (ws() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      v.emplace_back();
      if (!types::Codec<T>::read(*this, v.back())) return false;
      const int c = ws();
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c != ']') return false;
      ++p_;
      return true;
    }
  }

  template <class T, class D>
  bool read_record(T& out, const D& d) {
    const int c = ws();
    auto read = [&](auto& member) { return types::Codec<std::decay_t<decltype(member)>>::read(*this, member); };
    auto refuse = [](const std::string&) { return false; };
    bool first = true;
    if (c == '{') {
      ++p_;
      return types::detail::read_record_object(
          out, d, [&](std::string_view& key) { return next_key(first, key); },
          [&] { return colon() && skip_scalar(); }, [&](auto& member) { return colon() && read(member); }, refuse);
    }
    if (c == '[') {
      ++p_;
      const bool ok = types::detail::read_record_array(
          out, d, [&](size_t) { return next_element(first); }, read, refuse);
      return ok && close(']');
    }
    return false;
  }

  // Only white space is left.
  bool finish() {
    ws();
    return p_ == end_;
  }

 private:
  int ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return p_ < end_ ? *p_ : -1;
  }

  bool close(char c) {
    if (ws() != c) return false;
    ++p_;
    return true;
  }
  bool comma() { return close(','); }
  bool colon() { return close(':'); }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  static bool is_digit(uint8_t c) { return static_cast<unsigned>(c - '0') <= 9; }

  // What may not follow a number of the subset: a digit after a leading zero, or the
  // start of a fraction or an exponent.
  bool number_ends_cleanly() const {
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && !is_digit(*p_));
  }

  bool skip_ws_then_number(uint64_t& out, uint64_t max) {
    ws();
    if (p_ == end_ || !is_digit(*p_)) return false;
    uint64_t v = static_cast<uint64_t>(*p_++ - '0');
    if (v != 0) {
      while (p_ < end_ && is_digit(*p_)) {
        const uint64_t d = static_cast<uint64_t>(*p_ - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
    }
    if (v > max || !number_ends_cleanly()) return false;
    out = v;
    return true;
  }

  // The hot loop of a page: up to `max` byte values written the node's way, each of one
  // to three digits, none with a leading zero, each followed by a comma or the closing
  // bracket (taken). Stops after a closing bracket, at `max`, or at anything else; the
  // count of values read, p_ after the last separator taken.
  size_t packed_bytes(uint8_t* out, size_t max) {
    size_t n = 0;
    const uint8_t* p = p_;  // kept out of the member: `out` may alias anything
    while (n < max && end_ - p >= 4) {
      const unsigned d0 = static_cast<unsigned>(p[0] - '0');
      const unsigned d1 = static_cast<unsigned>(p[1] - '0');
      const unsigned d2 = static_cast<unsigned>(p[2] - '0');
      if (d0 > 9) break;
      // The digit count without branches: lengths of one to three come in no pattern.
      const bool two = d0 != 0 && d1 <= 9;
      const bool three = two && d2 <= 9;
      const size_t len = 1 + static_cast<size_t>(two) + static_cast<size_t>(three);
      const unsigned m2 = 0u - static_cast<unsigned>(two), m3 = 0u - static_cast<unsigned>(three);
      unsigned v = (d0 & ~m2) | ((d0 * 10 + d1) & m2);
      v = (v & ~m3) | ((d0 * 100 + d1 * 10 + d2) & m3);
      const uint8_t sep = p[len];
      if (v > 255 || (sep != ',' && sep != ']')) break;
      out[n++] = static_cast<uint8_t>(v);
      p += len + 1;
      if (sep == ']') break;
    }
    p_ = p;
    return n;
  }

  // One value of 0 to 255 anywhere the subset allows it.
  bool byte_value(uint8_t& out) {
    ws();
    if (p_ == end_ || !is_digit(*p_)) return false;
    unsigned v = static_cast<unsigned>(*p_++ - '0');
    if (v != 0 && p_ < end_ && is_digit(*p_)) {
      v = v * 10 + static_cast<unsigned>(*p_++ - '0');
      if (p_ < end_ && is_digit(*p_)) v = v * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    if (v > 255 || !number_ends_cleanly()) return false;
    out = static_cast<uint8_t>(v);
    return true;
  }

  // After the opening quote (looked at, not taken): the text up to the closing one.
  bool string_body(std::string_view& out) {
    const uint8_t* start = ++p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ < 0x20 || *p_ >= 0x80 || *p_ == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool skip_scalar() {
    const int c = ws();
    uint64_t ignored = 0;
    std::string_view s;
    if (c == '"') return string_body(s);
    if (c == 'n') return literal("null");
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    return skip_ws_then_number(ignored, UINT64_MAX);
  }

  // 1 with the next key, 0 after the closing brace, -1 outside the subset.
  int next_key(bool& first, std::string_view& key) {
    int c = ws();
    if (c == '}') {
      ++p_;
      return 0;
    }
    if (!first) {
      if (c != ',') return -1;
      ++p_;
      c = ws();
    }
    first = false;
    if (c != '"' || !string_body(key)) return -1;
    return 1;
  }

  // 1 when a value follows, 0 after the closing bracket, -1 outside the subset.
  int next_element(bool& first) {
    int c = ws();
    if (c == ']') return 0;
    if (!first) {
      if (c != ',') return -1;
      ++p_;
      c = ws();
      if (c == ']') return -1;
    }
    first = false;
    return c < 0 ? -1 : 1;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<uint8_t> scratch_;
};

// What a walk over the brackets must stop at: brackets, braces, quotes and the escape
// that makes it give up. (The commas between a counted list's elements are looked at
// only at that list's own level.)
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (const char c : {'[', ']', '{', '}', '"', '\\'}) t[static_cast<uint8_t>(c)] = true;
  return t;
}();

bool is_ws(uint8_t c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether none of the eight bytes at p can be structural: all are below 0x40 (digits,
// commas, colons, white space, minus) and none is a quote. Most of a page passes, eight
// bytes at a time.
bool plain_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  if (w & 0xC0C0C0C0C0C0C0C0ull) return false;
  const uint64_t q = w ^ (kOnes * '"');
  return ((q - kOnes) & ~q & 0x8080808080808080ull) == 0;
}

// Past one string (p at its opening quote); false at an escape or the end.
bool skip_string(const uint8_t*& p, const uint8_t* end) {
  for (++p; p < end; ++p) {
    if (*p == '"') {
      ++p;
      return true;
    }
    if (*p == '\\') return false;
  }
  return false;
}

// Past one value of any kind, counting the elements of a list when `count` is given.
// Only the nesting is followed; what the readers refuse is theirs to refuse.
bool skip_value(const uint8_t*& p, const uint8_t* end, size_t* count) {
  while (p < end && is_ws(*p)) ++p;
  if (p == end) return false;
  if (*p == '"') return skip_string(p, end);
  if (*p != '[' && *p != '{') {
    while (p < end && !kStructural[*p] && *p != ',' && !is_ws(*p)) ++p;
    return true;
  }
  const bool list = *p == '[';
  ++p;
  size_t depth = 1;
  bool any = false;  // the list has an element
  size_t commas = 0;
  while (p < end) {
    if (depth == 1 && count) {
      const uint8_t c = *p;
      if (c == ',') ++commas;
      else if (!is_ws(c) && c != ']') any = true;
    } else {
      while (end - p >= 8 && plain_word(p)) p += 8;
      while (p < end && !kStructural[*p]) ++p;
      if (p == end) break;
    }
    switch (*p) {
      case '"':
        if (!skip_string(p, end)) return false;
        continue;
      case '\\':
        return false;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) {
          ++p;
          if (count) *count = list && any ? commas + 1 : 0;
          return list || !count;
        }
        break;
      default:
        break;
    }
    ++p;
  }
  return false;
}

}  // namespace

std::optional<size_t> count_page_blocks(std::string_view line) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(line.data());
  const uint8_t* end = p + line.size();
  auto ws = [&] {
    while (p < end && is_ws(*p)) ++p;
    return p < end ? *p : -1;
  };
  if (ws() != '{') return std::nullopt;
  ++p;
  std::optional<size_t> blocks;
  if (ws() == '}') return std::nullopt;
  for (;;) {
    if (ws() != '"') return std::nullopt;
    const uint8_t* key = p + 1;
    if (!skip_string(p, end)) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(key), static_cast<size_t>(p - 1 - key));
    if (ws() != ':') return std::nullopt;
    ++p;
    if (name == "result") {
      if (blocks || ws() != '[') return std::nullopt;
      size_t n = 0;
      if (!skip_value(p, end, &n)) return std::nullopt;
      blocks = n;
    } else if (name == "error") {
      ws();
      if (static_cast<size_t>(end - p) < 4 || std::memcmp(p, "null", 4) != 0) return std::nullopt;
      p += 4;
    } else if (!skip_value(p, end, nullptr)) {
      return std::nullopt;
    }
    const int c = ws();
    if (c == ',') {
      ++p;
      continue;
    }
    if (c != '}') return std::nullopt;
    return blocks;
  }
}

std::optional<PageReply> read_page_compact(std::string_view line) {
  CompactReader r(line);
  PageReply reply;
  if (types::Codec<PageReply>::read(r, reply) && r.finish()) return reply;
  return std::nullopt;
}

}  // namespace quintaros::wallet
