// The "get_blocks" reply line read straight into blocks.
//
// A page of blocks is about a megabyte of JSON, nearly all of it byte values written as
// numbers, and a sync reads thousands of pages. `read_page_compact` reads the form a
// node writes (objects or arrays of the records' fields, integers without sign,
// fraction or leading zero, strings without escapes) with a tight reader over the
// records' own descriptions; any other text makes it answer none, and the caller then
// reads the line with the general record reader. On every line it does read, its value
// is the one the general reader gives, so the choice never shows in a result.
// Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/blocks.h"
#include "rpc/chain_results.h"

namespace quintaros::wallet {

using rpc::PageReply;

// The reply in the reader's subset of JSON, then only white space; none otherwise.
std::optional<PageReply> read_page_compact(std::string_view line);

// The number of blocks in a reply that is an object with one "result" holding a list
// and every "error" null, found by a walk over its brackets without reading the blocks;
// none for any other reply, and for any text with an escape in a string. Whenever a
// reply it counts reads as a page (by either reader), the page has that many blocks, so
// the start of the next page is known before this one is read.
std::optional<size_t> count_page_blocks(std::string_view line);

}  // namespace quintaros::wallet
