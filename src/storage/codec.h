// Chain files: the blocks of a data directory, one record per block in height order.
//
//   Binary ("blocks.bin"):   u32 little-endian payload length, then the block's binary form
//   Json ("blocks.jsonl"):   the block's compact JSON form, then "\n"
//
// A record is at most 8,388,608 bytes (payload, or JSON text without its line end).
// Appending a record never touches the bytes before it, so a crash while appending
// leaves a good prefix followed by at most one torn record; readers report where the
// good prefix ends. Thread rules: plain functions over values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "consensus/blocks.h"
#include "storage/codec_format.h"
#include "storage/detail/frames.h"
#include "storage/env.h"
#include "storage/storage_error.h"
#include "types/bytes.h"

namespace quintaros::storage::codec {

// The record of one block, framing included. TooLarge "block of {} bytes exceeds the
// record limit" above the limit.
std::expected<types::Bytes, StorageError> encode_block(const consensus::Block& block, Format format);

// The block a record holds, framing included (the length prefix, or the line and its
// end). Corrupt "block {index} is corrupt: {}" when it does not decode.
std::expected<consensus::Block, StorageError> decode_record(types::ByteSpan record, Format format, uint64_t index);

// The block a record's payload (without its framing) holds, or why it does not decode.
std::expected<consensus::Block, std::string> decode_payload(types::ByteSpan payload, Format format);

// Appends the block's record to `file`. Neither flushes nor syncs. Errors: TooLarge as
// encode_block (nothing written), Io from the file.
std::expected<void, StorageError> write_block(WritableFile& file, const consensus::Block& block, Format format);

// Every block of a chain file's bytes in order, or the first record's failure (Corrupt):
// "block {} claims {} bytes — the file is corrupt", "block {} has a truncated length
// prefix", "block {} is truncated after {} declared bytes: {}", "block {} is corrupt: {}"
// with the decoder's message, or, when the first record fails and the file opens like
// JSON text (a "{" after blanks, no zero byte on its first line), "this file holds JSON,
// not the binary format — rename it to blocks.jsonl and the node will read it".
// Blank JSON lines are skipped; bytes after a block inside a binary payload are ignored.
std::expected<std::vector<consensus::Block>, StorageError> read_blocks(types::ByteSpan contents, Format format);
// The same for a whole file; Io when it cannot be read.
std::expected<std::vector<consensus::Block>, StorageError> read_blocks(Env& env, const std::filesystem::path& file,
                                                                        Format format);

// The blocks of the good prefix, the byte offset just past each, and the first failure
// with the offset where its record starts.
using Scan = detail::Frames<consensus::Block>;
Scan scan_records(types::ByteSpan contents, Format format);

// Where the records of the good framing prefix start and end, without decoding a
// payload: a record that frames but does not decode is found only when it is read.
struct Bounds {};
using Boundaries = detail::Frames<Bounds>;
Boundaries scan_boundaries(types::ByteSpan contents, Format format);

}  // namespace quintaros::storage::codec
