/*
 * Turns blocks into chain file records and back, in a binary or a JSON form. Writing goes through
 * encode_block, which builds payload and framing in one buffer. Reading a whole file goes through
 * the shared frame scanner, which is handed a function to run on each payload, while a single
 * record has its framing stripped here. Both reading paths end in the same decode step, so the two
 * forms differ only in framing and parser.
 */
#include "storage/codec.h"

#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::storage::codec {

namespace {

// Returns a bare reason rather than a StorageError because it does not know the block's index;
// decode_record adds it.
std::expected<consensus::Block, std::string> decode(types::ByteSpan payload, Format format) {
  if (format == Format::Binary) {
    auto block = types::from_binary<consensus::Block>(payload);
    if (!block) return std::unexpected(block.error().to_string());
    return std::move(*block);
  }
  auto block = types::from_json<consensus::Block>(payload);
  if (!block) return std::unexpected(block.error().to_string());
  return std::move(*block);
}

}  // namespace

std::expected<types::Bytes, StorageError> encode_block(const consensus::Block& block, Format format) {
  types::Bytes out;
  if (format == Format::Binary) {
    // Leaves room for the length prefix, which is known only once the payload has been appended.
    out.resize(4);
    types::append_binary(out, block);
  } else {
    types::append_json(out, block);
  }
  const uint64_t size = format == Format::Binary ? out.size() - 4 : out.size();
  // Checked before the cast below, so the size always fits in 32 bits.
  if (size > files::kMaxRecordBytes) return std::unexpected(StorageError::too_large(msg::record_limit(size)));
  if (format == Format::Binary) {
    const auto len = types::le32(static_cast<uint32_t>(size));
    // A 300-byte payload gets the prefix 2C 01 00 00, making a record of 304 bytes.
    std::copy(len.begin(), len.end(), out.begin());
  } else {
    // Added after the size check, so the line end does not count towards the limit.
    out.push_back('\n');
  }
  return out;
}

std::expected<consensus::Block, std::string> decode_payload(types::ByteSpan payload, Format format) {
  return decode(payload, format);
}

std::expected<consensus::Block, StorageError> decode_record(types::ByteSpan record, Format format, uint64_t index) {
  types::ByteSpan payload = record;
  if (format == Format::Binary) {
    // A record shorter than its prefix goes to the decoder as an empty payload, since subspan(4)
    // would be out of range.
    payload = record.size() < 4 ? types::ByteSpan{} : record.subspan(4);
  } else if (!payload.empty() && payload.back() == '\n') {
    payload = payload.first(payload.size() - 1);
  }
  auto block = decode(payload, format);
  if (!block) return std::unexpected(StorageError::corrupt(msg::corrupt_record(index, block.error())));
  return std::move(*block);
}

std::expected<void, StorageError> write_block(WritableFile& file, const consensus::Block& block, Format format) {
  auto record = encode_block(block, format);
  if (!record) return std::unexpected(record.error());
  if (auto r = file.append(*record); !r) return std::unexpected(StorageError::io(r.error()));
  return {};
}

Scan scan_records(types::ByteSpan contents, Format format) {
  return detail::scan_frames<consensus::Block>(contents, format,
                                               [format](types::ByteSpan payload) { return decode(payload, format); });
}

Boundaries scan_boundaries(types::ByteSpan contents, Format format) {
  // The callback accepts any payload, so a failure can come only from the framing.
  return detail::scan_frames<Bounds>(contents, format,
                                     [](types::ByteSpan) { return std::expected<Bounds, std::string>(Bounds{}); });
}

// All or nothing: one failure discards the blocks already decoded. A caller that wants the good
// prefix uses scan_records.
std::expected<std::vector<consensus::Block>, StorageError> read_blocks(types::ByteSpan contents, Format format) {
  auto scan = scan_records(contents, format);
  if (scan.failure) return std::unexpected(std::move(scan.failure->error));
  return std::move(scan.records);
}

std::expected<std::vector<consensus::Block>, StorageError> read_blocks(Env& env, const std::filesystem::path& file,
                                                                        Format format) {
  auto bytes = env.read_file(file);
  if (!bytes) return std::unexpected(StorageError::io(bytes.error(), file.string()));
  return read_blocks(*bytes, format);
}

}  // namespace quintaros::storage::codec
