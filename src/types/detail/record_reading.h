// How every JSON reader reads a record, whatever holds the JSON (text, a parsed value,
// buffered content): the reader supplies the steps over its input, these loops the rules.
//
// Array form: the field values in declared order; a missing trailing value reads as its
// default for a defaulted field and is "invalid length" for any other. What follows the
// last field is the reader's to check.
// Object form: keys in any order; an unknown key's value is skipped, a known key given
// twice is "duplicate field", and after the last key an absent required field is
// "missing field" while an absent optional or defaulted one reads as its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "types/json_error.h"
#include "types/record.h"

namespace quintaros::types::detail {

// "invalid length i, expected struct Name with n elements"
std::string record_length_message(size_t i, std::string_view name, size_t n);

// next(i): 1 when field i has a value, 0 when the array has ended, -1 on failure.
// read(member): reads one value into the member. fail(text): records an error, false.
template <class T, class D, class Next, class Read, class Fail>
bool read_record_array(T& out, const D& d, Next&& next, Read&& read, Fail&& fail) {
  bool ok = true;
  for_each_field(d, [&](const auto& f, size_t i) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (!ok) return;
    const int r = next(i);
    if (r < 0) {
      ok = false;
    } else if (r == 0) {
      if (f.presence == Presence::Defaulted) out.*f.member = M{};
      else ok = fail(record_length_message(i, d.name, D::size));
    } else {
      ok = read(out.*f.member);
    }
  });
  return ok;
}

// next_key(key): 1 with the next key, 0 after the last, -1 on failure. skip(): passes
// over the value of an unknown key. read(member) and fail(text) as above.
template <class T, class D, class NextKey, class Skip, class Read, class Fail>
bool read_record_object(T& out, const D& d, NextKey&& next_key, Skip&& skip, Read&& read, Fail&& fail) {
  uint64_t seen = 0;
  for (;;) {
    std::string_view key;
    const int r = next_key(key);
    if (r < 0) return false;
    if (r == 0) break;
    size_t idx = D::size;
    for_each_field(d, [&](const auto& f, size_t i) {
      if (idx == D::size && f.name == key) idx = i;
    });
    if (idx == D::size) {
      if (!skip()) return false;
      continue;
    }
    if ((seen >> idx) & 1) return fail(json_text::duplicate_field(key));
    seen |= uint64_t{1} << idx;
    bool ok = true;
    visit_field(d, idx, [&](const auto& f) { ok = read(out.*f.member); });
    if (!ok) return false;
  }
  bool ok = true;
  for_each_field(d, [&](const auto& f, size_t i) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (!ok || ((seen >> i) & 1)) return;
    if (f.presence == Presence::Required) ok = fail(json_text::missing_field(f.name));
    else out.*f.member = M{};
  });
  return ok;
}

}  // namespace quintaros::types::detail
