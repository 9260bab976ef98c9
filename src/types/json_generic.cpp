/*
 * Parses JSON text into an nlohmann tree and offers read-only views of it. parse_json_tree refuses
 * excessive nesting before parsing and turns the parser's exceptions into error values.
 * GenericJson::parse then moves the tree under a shared root, and find() and element() pair that
 * root with a pointer to an inner node, so a view copies no content and keeps the whole tree
 * alive.
 */
#include "types/json_generic.h"

#include <fmt/format.h>

namespace quintaros::types {

namespace {

// The line and column of the first bracket past `limit` outside strings, or nothing.
struct Place {
  size_t line = 0;
  size_t column = 0;
};

std::optional<Place> too_deep(std::string_view text, size_t limit) {
  size_t depth = 0;
  Place at{1, 0};
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    ++at.column;
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      // Brackets inside a string never reach the depth count below, so "[[" as string content adds
      // no nesting.
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// The parser quotes the token it stopped in, which for a cut text can be all of it: a
// message keeps only its first bytes (whole UTF-8 characters) and says it was cut.
std::string quote_short(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr size_t kKept = 48;
  const auto at = what.find(kLastRead);
  if (at == std::string_view::npos || !what.ends_with('\'')) return std::string(what);
  const size_t start = at + kLastRead.size();
  // The token lies between the opening quote and the message's final quote, which is left out.
  const std::string_view token = what.substr(start, what.size() - 1 - start);
  if (token.size() <= kKept) return std::string(what);
  // The cut may only move back, so at most 48 bytes are kept; the size reported is that of the
  // uncut token.
  size_t cut = kKept;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}{}\u2026' ({} bytes)", what.substr(0, start), token.substr(0, cut), token.size());
}

}  // namespace

std::expected<nlohmann::json, GenericJsonError> parse_json_tree(std::string_view text, size_t max_depth) {
  // With kNoDepthLimit the extra pass over the text is skipped.
  if (max_depth != kNoDepthLimit) {
    if (const auto deep = too_deep(text, max_depth)) {
      return std::unexpected(GenericJsonError{
          GenericJsonError::Kind::TooDeep,
          fmt::format("recursion limit exceeded at line {} column {}", deep->line, deep->column)});
    }
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
    std::string_view what = e.what();
    // Both conditions are needed: a message without the tag, or without its closing "] ", is kept
    // as it is.
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return std::unexpected(GenericJsonError{GenericJsonError::Kind::Invalid, quote_short(what)});
  }
}

std::expected<GenericJson, GenericJsonError> GenericJson::parse(std::string_view text, size_t max_depth) {
  auto tree = parse_json_tree(text, max_depth);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto root = std::make_shared<const nlohmann::json>(std::move(*tree));
  // Taken before root is moved from. Moving the shared_ptr leaves the tree at the same address, so
  // the pointer stays good.
  const nlohmann::json* at = root.get();
  return GenericJson(std::move(root), at);
}

// The kind is tested because the library's own size() gives 1 for a string, number or boolean.
size_t GenericJson::size() const { return at_->is_array() || at_->is_object() ? at_->size() : 0; }

std::optional<GenericJson> GenericJson::find(std::string_view key) const {
  if (!at_->is_object()) return std::nullopt;
  const auto it = at_->find(key);
  if (it == at_->end()) return std::nullopt;
  // A member whose value is null is still returned, which keeps it apart from an absent key.
  return GenericJson(root_, &*it);
}

std::vector<std::string_view> GenericJson::keys() const {
  std::vector<std::string_view> out;
  if (!at_->is_object()) return out;
  // The views refer to keys stored in the tree, so a GenericJson sharing root_ must outlive them.
  for (auto it = at_->begin(); it != at_->end(); ++it) out.emplace_back(it.key());
  return out;
}

// The caller must make sure this is an array and i < size(); the index is not checked here.
GenericJson GenericJson::element(size_t i) const { return GenericJson(root_, &(*at_)[i]); }

std::optional<std::string> GenericJson::as_string() const {
  if (!at_->is_string()) return std::nullopt;
  return at_->get<std::string>();
}

std::optional<uint64_t> GenericJson::as_uint() const {
  // Negative and floating numbers give nothing, and that includes 3.0.
  if (!at_->is_number_unsigned()) return std::nullopt;
  return at_->get<uint64_t>();
}

// A tree made by parse() holds only valid UTF-8, so the default strict handling finds no bad bytes
// to throw on.
std::string GenericJson::dump() const { return at_->dump(); }

}  // namespace quintaros::types
