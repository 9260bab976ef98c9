// A "blocks" page read on several threads: a page of 10-transaction blocks is megabytes
// of text, and reading it on the session's thread alone bounds a download.
//
//   auto page = read_blocks_page(text, compact, threads);  // nullopt: read it whole
//
// Only the frame our writers produce is taken apart: {"type":"blocks","blocks":[ ... ]}
// exactly, the blocks cut at the commas outside strings and brackets, each block expanded
// (a compact line) and read on its own. Any doubt or failure gives nullopt, and the
// caller reads the whole text as before, so every error a page can give is the whole
// reader's, and a page read here equals the one the whole reader gives.
//
// Thread rules: no shared state; the threads are started and joined within the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "p2p/messages.h"

namespace quintaros::p2p {

// The page of `text` (trimmed; a compact line when `compact`, under the caller's decode
// budget) on up to `threads` threads, the calling one among them; nullopt for a text
// that is no page of at least two blocks in the frame above, a block text that nests
// near the reader's limit, or any block that does not expand or read.
std::optional<Blocks> read_blocks_page(std::string_view text, bool compact, size_t threads);

}  // namespace quintaros::p2p
