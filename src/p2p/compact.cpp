/*
 * Converts message text between JSON byte arrays and hex strings, and decodes received lines. The
 * scanners look only for quotes and brackets and never parse the JSON. They step over each quoted
 * string as a unit, so brackets inside quoted text are not taken for arrays. A received line
 * enters at decode_wire_text, which reserves from the budget if hex strings may be present, then
 * either takes a page read on several threads or expands the whole text and parses it. The
 * budget's count is the only state that calls share.
 */
#include "p2p/compact.h"

#include <cstring>
#include <limits>
#include <optional>

#include "p2p/page_decode.h"

namespace quintaros::p2p {
namespace {

using net::NetError;

NetError unterminated() { return NetError::invalid_data("unterminated string in peer message"); }
NetError bad_array() { return NetError::invalid_data("bad compact byte array"); }

constexpr std::string_view kHexPrefix = "hex:";

// Index of the closing quote of the string whose opening quote is at `open`, or npos.
size_t string_end(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the candidate array whose opening bracket is at `open` into `values`; returns the
// index of its closing bracket when it is a list of byte values, else npos.
size_t byte_array_end(std::string_view s, size_t open, std::string& values) {
  values.clear();
  size_t i = open + 1;
  for (;;) {
    // Demanding a digit here rejects an empty array, a trailing comma, a minus sign, white space
    // and a nested array.
    if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
    unsigned v = static_cast<unsigned>(s[i] - '0');
    ++i;
    // After a leading 0 no more digits are taken, so 07 fails at the 7, which is neither comma nor
    // bracket. Other numbers take at most two more digits, so v stays at or below 999 and cannot
    // overflow; 1234 fails at the 4.
    if (v != 0) {
      for (int k = 0; k < 2 && i < s.size() && is_digit(s[i]); ++k, ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (v > 255 || i >= s.size()) return std::string_view::npos;
    values.push_back(static_cast<char>(v));
    if (s[i] == ']') return i;
    if (s[i] != ',') return std::string_view::npos;
    ++i;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The tests look at the whole value, not at the digit, so inner zeros survive: 205 gives 2, 0, 5,
// and 7 gives one digit.
void append_decimal(std::string& out, unsigned v) {
  if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
  if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

DecodePermit::~DecodePermit() {
  // A null budget marks a permit that was moved from, so each reservation is given back once.
  if (budget_ != nullptr) budget_->release(n_);
}

DecodePermit DecodeBudget::acquire(size_t n) {
  std::unique_lock lock(mu_);
  // The first test admits a request larger than the capacity when it is alone; later ones then
  // wait for it to finish. The fit is tested by subtraction so that a huge n cannot wrap the sum.
  // With 40 MiB of 64 MiB in flight, 24 MiB more is granted and 25 MiB waits.
  cv_.wait(lock, [&] { return in_flight_ == 0 || (in_flight_ <= capacity_ && n <= capacity_ - in_flight_); });
  in_flight_ += n;
  return DecodePermit(this, n);
}

size_t DecodeBudget::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void DecodeBudget::release(size_t n) {
  {
    std::lock_guard lock(mu_);
    in_flight_ = n > in_flight_ ? 0 : in_flight_ - n;
  }
  // All waiters are woken because they want different amounts, and one release may admit several
  // of them. The lock is already free, so they can test the count at once.
  cv_.notify_all();
}

DecodeBudget& decode_budget() {
  static DecodeBudget* budget = new DecodeBudget();  // never destroyed: decodes may run at exit
  return *budget;
}

std::expected<std::string, NetError> compact_json(types::ByteSpan json) {
  std::string_view s(reinterpret_cast<const char*>(json.data()), json.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // A first guess, not a bound: sixteen one-digit values take 33 characters as an array but 38 as
  // a hex string.
  out.reserve(s.size());
  std::string values;
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run up to the next quote or bracket at once.
    size_t next = s.find_first_of("\"[", i);
    if (next == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, next - i));
    i = next;
    if (s[i] == '"') {
      size_t end = string_end(s, i);
      if (end == std::string_view::npos) return std::unexpected(unterminated());
      std::string_view content = s.substr(i + 1, end - i - 1);
      if (content.starts_with(kHexPrefix)) {
        out.append("\"\\u0068");
        out.append(content.substr(1));
        out.push_back('"');
      } else {
        out.append(s.substr(i, end - i + 1));
      }
      i = end + 1;
      continue;
    }
    size_t end = byte_array_end(s, i, values);
    // Only the bracket is copied on a rejection, and scanning resumes right behind it. That way an
    // outer array of arrays is passed over while each inner array still gets its own try.
    if (end == std::string_view::npos || values.size() < kCompactMinElements) {
      out.push_back('[');
      ++i;
      continue;
    }
    out.append("\"hex:");
    for (char v : values) {
      // Where char is signed, 255 is stored as -1, and shifting that would index before the digit
      // table. The cast restores 0 to 255, so 12 becomes 0c and 255 becomes ff.
      auto b = static_cast<unsigned char>(v);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    out.push_back('"');
    i = end + 1;
  }
  return out;
}

std::expected<std::string, NetError> expand_compact(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  auto over = [&] { return out.size() > kMaxExpandedBytes; };
  size_t i = 0;
  while (i < s.size()) {
    size_t q = s.find('"', i);
    out.append(s.substr(i, q == std::string_view::npos ? std::string_view::npos : q - i));
    if (q == std::string_view::npos) break;
    size_t end = string_end(s, q);
    if (end == std::string_view::npos) return std::unexpected(unterminated());
    std::string_view content = s.substr(q + 1, end - q - 1);
    if (content.starts_with(kHexPrefix)) {
      std::string_view digits = content.substr(kHexPrefix.size());
      if (digits.size() % 2 != 0) return std::unexpected(bad_array());
      out.push_back('[');
      for (size_t k = 0; k < digits.size(); k += 2) {
        int hi = hex_value(digits[k]), lo = hex_value(digits[k + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(bad_array());
        // A string with no digits after the prefix skips the loop and becomes an empty array; 0cff
        // becomes [12,255].
        if (k != 0) out.push_back(',');
        append_decimal(out, static_cast<unsigned>(hi * 16 + lo));
      }
      out.push_back(']');
    } else {
      out.append(s.substr(q, end - q + 1));
    }
    // Checked after each string, so the output can pass the limit by one string's expansion before
    // the line fails. Two digits become at most four characters, as ff becomes 255 and a comma,
    // which bounds that excess.
    if (over()) return std::unexpected(NetError::invalid_data("compact peer message expands beyond its budget"));
    i = end + 1;
  }
  // Covers the text behind the last string, which leaves the loop before the check inside it.
  if (over()) return std::unexpected(NetError::invalid_data("compact peer message expands beyond its budget"));
  return out;
}

std::expected<PeerMsg, NetError> decode_wire_text(std::string_view text, DecodeBudget& budget, size_t threads) {
  auto parse = [](std::string_view t) -> std::expected<PeerMsg, NetError> {
    auto m = read_peer_msg(t);
    if (!m) return std::unexpected(NetError::invalid_data(m.error().to_string()));
    return std::move(*m);
  };
  // A match inside quoted text, such as an escaped quote followed by hex:, costs only a
  // reservation and an expansion that copies the string as it is.
  const bool compact = text.find("\"hex:") != std::string_view::npos;
  std::optional<DecodePermit> permit;
  if (compact) {
    // Saturates instead of wrapping, since a wrapped product would reserve far too little.
    size_t n = text.size() > std::numeric_limits<size_t>::max() / 3 ? std::numeric_limits<size_t>::max() : text.size() * 3;
    // The permit lives until the function returns, so the reservation covers parsing the expanded
    // text as well as building it.
    permit.emplace(budget.acquire(n));
  }
  if (threads > 1) {
    // No page here is not yet an error: control falls through to the single-threaded path, which
    // yields the message or the error to report.
    if (auto page = read_blocks_page(text, compact, threads)) return PeerMsg{std::move(*page)};
  }
  if (!compact) return parse(text);
  auto expanded = expand_compact(text);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  return parse(*expanded);
}

}  // namespace quintaros::p2p
