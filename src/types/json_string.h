// Strings for JSON text written outside a record: a quoted value in a message or in a
// file laid out by hand, and text made fit for a writer when its bytes may not be UTF-8.
//
//   fmt::format("{} names an unknown network {}", path, json_quote(name));  // "x\"y"
//   finding.detail = replace_invalid_utf8(raw_file_name);
#pragma once

#include <string>
#include <string_view>

namespace quintaros::types {

// `s` as the JSON writers write a string: in quotes, `"` `\` and bytes below 0x20
// escaped, everything else copied.
std::string json_quote(std::string_view s);

// `s` with each ill-formed UTF-8 subsequence replaced by one U+FFFD, the maximal subpart
// of a sequence counting as one (so "\xE2\x28" gives U+FFFD then "("): the text a
// replacing JSON writer would have written. Well-formed text comes back unchanged. The
// one rule for every text read without refusing bad bytes (a memo, an RPC request line),
// so that each reads the same everywhere.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace quintaros::types
