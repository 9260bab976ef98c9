// The two encodings of a chain file and how a data directory's encoding is found.
#pragma once

#include <filesystem>
#include <string_view>

namespace quintaros::storage {
class Env;
}

namespace quintaros::storage::codec {

enum class Format { Json, Binary };

// "Json", "Binary": the names messages and reports print.
constexpr std::string_view debug_name(Format f) { return f == Format::Json ? "Json" : "Binary"; }

// "blocks.jsonl", "blocks.bin".
std::string_view chain_file_name(Format f);

// Binary when "blocks.bin" exists (links followed), else Json when "blocks.jsonl"
// exists, else Binary. An entry that cannot be inspected counts as absent. Never fails.
Format detect(Env& env, const std::filesystem::path& dir);

}  // namespace quintaros::storage::codec
