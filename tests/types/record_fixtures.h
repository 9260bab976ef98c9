// Small records used by the form tests: one of every field kind, and a recursive one
// for nesting depth.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/schnorr_sig.h"
#include "types/hash256.h"
#include "types/network_id.h"
#include "types/record.h"

namespace quintaros::types::testing {

struct Note {
  std::string text;
  std::optional<uint32_t> n;
  std::vector<uint8_t> data;
  bool flag = false;
  uint64_t big = 0;
  bool operator==(const Note&) const = default;
};
// The tag carries Note's namespace, so an unqualified describe call can find this overload by
// argument-dependent lookup. A member left out of the list would still count in operator==, so a
// round trip could compare unequal.
constexpr auto describe(std::type_identity<Note>) {
  return record<Note>("Note", defaulted_field("text", &Note::text), field("n", &Note::n),
                      defaulted_field("data", &Note::data), defaulted_field("flag", &Note::flag),
                      defaulted_field("big", &Note::big));
}

// A record nesting a list of records, optionals and enumerations.
struct Bundle {
  NetworkId network = NetworkId::Mainnet;
  Hash256 id;
  std::vector<crypto::SchnorrSig> sigs;
  std::optional<crypto::SchnorrSig> extra;
  std::vector<Note> notes;
  bool operator==(const Bundle&) const = default;
};
constexpr auto describe(std::type_identity<Bundle>) {
  return record<Bundle>("Bundle", field("network", &Bundle::network), field("id", &Bundle::id),
                        field("sigs", &Bundle::sigs), field("extra", &Bundle::extra), field("notes", &Bundle::notes));
}

// std::vector accepts the still incomplete Tree as its element type, and an empty kids ends the
// recursion.
struct Tree {
  std::vector<Tree> kids;
  bool operator==(const Tree&) const = default;
};
constexpr auto describe(std::type_identity<Tree>) { return record<Tree>("Tree", field("kids", &Tree::kids)); }

// With n of 3 and value 7 the result is [7,7,7]; n of 0 gives []. The value is not range-checked,
// so a number no byte holds, such as 256, can be written too.
inline std::string byte_array_json(size_t n, int value = 0) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(value);
  }
  return s + "]";
}

// r counts up from 0 to 31 and s down from 255 to 38, so no byte wraps and the two halves differ
// at each index, which makes swapped halves visible.
inline crypto::SchnorrSig counting_sig() {
  crypto::SchnorrSig sig;
  for (int i = 0; i < 32; ++i) {
    sig.r[i] = static_cast<uint8_t>(i);
    sig.s[i] = static_cast<uint8_t>(255 - i * 7);
  }
  return sig;
}

}  // namespace quintaros::types::testing
