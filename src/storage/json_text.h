// The nesting limit of generic JSON read from files the programs inspect without a record
// type ("chain-meta.json" when its identity alone matters, "peers.json", a journal) and of
// a node's reply to the status probe, all read by types::JsonAny::read.
#pragma once

#include <cstddef>

namespace quintaros::storage {

inline constexpr size_t kJsonNestingLimit = 128;

}  // namespace quintaros::storage
