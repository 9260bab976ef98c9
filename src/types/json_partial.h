// A record read from a generic value member by member, for RPC clients: a node of
// another version, or one that answers only some members, still gives what it has.
//
//   auto s = read_partial<Status>(result);   // never fails
//   if (!s.has(&Status::tip_height)) ...     // missing, or not a u64
//   uint64_t tip = s.value.tip_height;       // the default when it was not there
//
// A member is there when the value is an object holding its key with a value the
// record reader accepts for the member's type (a null for an optional member); a
// missing key, another type or a number out of range leaves the member's default and
// its bit clear. A value that is no object has no members.
#pragma once

#include <cstdint>
#include <type_traits>

#include "types/json_value.h"
#include "types/record.h"

namespace quintaros::types {

namespace detail {
// Whether field `f` is the one of `member`.
template <class F, class T, class M>
constexpr bool names_member(const F& f, M T::*member) {
  if constexpr (std::is_same_v<typename F::Member, M>) return f.member == member;
  else return false;
}
}  // namespace detail

template <Described T>
struct Partial {
  T value{};
  uint64_t present = 0;  // bit i: the record's field i was there

  template <class M>
  bool has(M T::*member) const {
    bool found = false;
    for_each_field(kDescription<T>, [&](const auto& f, size_t i) {
      if (detail::names_member(f, member)) found = ((present >> i) & 1) != 0;
    });
    return found;
  }
};

// Every member, or only those named (the others keep their defaults and are absent),
// so that a client skips what it would not look at: a scan chunk's outputs, say.
template <Described T, class... M>
Partial<T> read_partial(const nlohmann::json& result, M T::*... only) {
  Partial<T> out;
  if (!result.is_object()) return out;
  for_each_field(kDescription<T>, [&](const auto& f, size_t i) {
    if constexpr (sizeof...(only) > 0) {
      if (!(detail::names_member(f, only) || ...)) return;
    }
    const auto it = result.find(f.name);
    if (it == result.end()) return;
    auto member = from_json_value<typename std::decay_t<decltype(f)>::Member>(*it);
    if (!member) return;
    out.value.*f.member = std::move(*member);
    out.present |= uint64_t{1} << i;
  });
  return out;
}

template <Described T, class... M>
Partial<T> read_partial(const JsonAny& result, M T::*... only) {
  return read_partial<T>(json_tree(result), only...);
}

}  // namespace quintaros::types
