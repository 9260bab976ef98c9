// The names of the files a data directory holds, and the limits of their records.
#pragma once

#include <cstdint>
#include <string_view>

namespace quintaros::storage::files {

inline constexpr std::string_view kBlocksBin = "blocks.bin";
inline constexpr std::string_view kBlocksJsonl = "blocks.jsonl";
inline constexpr std::string_view kChainMeta = "chain-meta.json";
inline constexpr std::string_view kInstallId = "install-id";
inline constexpr std::string_view kUtxoHorizon = "utxo-horizon.json";
inline constexpr std::string_view kHeaders = "headers.jsonl";
inline constexpr std::string_view kCheckpointV3 = "checkpoint-wallet-v3.bin";
inline constexpr std::string_view kCheckpointV2 = "checkpoint-wallet-v2.json";
inline constexpr std::string_view kImportMarker = ".checkpoint-import-in-progress";
inline constexpr std::string_view kRecoveryJournal = ".recovery-journal.json";
inline constexpr std::string_view kObsoleteChain = "chain.json";
inline constexpr std::string_view kPreBinary = "blocks.jsonl.pre-binary";

// The files that make up a chain, in the order a reset moves them into its backup.
inline constexpr std::string_view kChainFiles[] = {kBlocksBin, kBlocksJsonl, kHeaders,     kUtxoHorizon,
                                                   kChainMeta, kObsoleteChain, kPreBinary};

// The environment variable that turns assume-valid and checkpoint bootstraps off.
inline constexpr std::string_view kNoAssumeValid = "QUINTAROS_NO_ASSUME_VALID";

// Binary chain-file record payloads (and JSON-lines lines) are at most this long.
inline constexpr uint64_t kMaxRecordBytes = 8'388'608;

// Trusted loads report progress after every this many blocks.
inline constexpr uint64_t kProgressEvery = 128;

}  // namespace quintaros::storage::files
