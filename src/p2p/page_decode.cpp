#include "p2p/page_decode.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "p2p/compact.h"
#include "types/json_reader.h"

namespace quintaros::p2p {
namespace {

// Nesting a block text may reach here. Far below the reader's 127 less the frame's two
// levels and the one an expanded byte array adds, so a block that reads on its own
// reads inside the page too; a real block nests a handful deep.
constexpr size_t kMaxBlockDepth = 64;

// The block texts between the frame's brackets, cut at the commas outside strings and
// brackets; nullopt when a string does not end, a bracket closes nothing, the nesting
// passes kMaxBlockDepth or the brackets stay open. The cut follows the string rule of
// expand_compact, so the blocks' expansions joined are the whole text's.
std::optional<std::vector<std::string_view>> split_blocks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t depth = 0, start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '"':
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\') ++i;
        }
        if (i >= s.size()) return std::nullopt;
        break;
      case '[':
      case '{':
        if (++depth > kMaxBlockDepth) return std::nullopt;
        break;
      case ']':
      case '}':
        if (depth == 0) return std::nullopt;
        --depth;
        break;
      case ',':
        if (depth == 0) {
          out.push_back(s.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  if (depth != 0) return std::nullopt;
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::optional<Blocks> read_blocks_page(std::string_view text, bool compact, size_t threads) {
  if (!text.starts_with(kBlocksOpen) || !text.ends_with(kBlocksClose)) return std::nullopt;
  const std::string_view inner =
      text.substr(kBlocksOpen.size(), text.size() - kBlocksOpen.size() - kBlocksClose.size());
  auto texts = split_blocks(inner);
  if (!texts || texts->size() < 2) return std::nullopt;
  const size_t n = texts->size();

  Blocks page;
  page.blocks.resize(n);
  std::vector<size_t> expanded_bytes(n, 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n && !failed.load(std::memory_order_relaxed); i = next.fetch_add(1)) {
      std::string_view t = (*texts)[i];
      std::string expanded;
      if (compact && t.find("\"hex:") != std::string_view::npos) {
        auto e = expand_compact(t);
        if (!e) {
          failed = true;
          return;
        }
        expanded = std::move(*e);
        t = expanded;
      }
      expanded_bytes[i] = t.size();
      auto block = types::from_json<consensus::Block>(t);
      if (!block) {
        failed = true;
        return;
      }
      page.blocks[i] = std::move(*block);
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t extra = std::min(threads, n) - 1;
    helpers.reserve(extra);
    for (size_t k = 0; k < extra; ++k) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads; the calling one still reads every block left
      }
    }
    work();
  }
  if (failed) return std::nullopt;
  if (compact) {
    // The whole text's expansion is the frame, the commas and the blocks' expansions.
    size_t total = kBlocksOpen.size() + kBlocksClose.size() + (n - 1);
    for (size_t b : expanded_bytes) total += b;
    if (total > kMaxExpandedBytes) return std::nullopt;
  }
  return page;
}

}  // namespace quintaros::p2p
