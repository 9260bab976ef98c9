/*
 * Reads an error chain stored outermost first: the front entry is the headline, and report lays
 * out the others below it as causes.
 */
#include "types/error.h"

namespace quintaros::types {

const std::string& Error::message() const {
  // Static, so that an empty chain still has a string to return by reference.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::vector<std::string> Error::causes() const {
  if (chain_.size() <= 1) return {};
  return {chain_.begin() + 1, chain_.end()};
}

namespace {

// Later lines of a multi-line message line up under its first line.
std::string indent_continuations(const std::string& text, size_t column) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(column, ' ');
  }
  return out;
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message();
  auto rest = causes();
  if (rest.empty()) return out;
  out += "\n\nCaused by:";
  if (rest.size() == 1) {
    out += "\n    " + indent_continuations(rest.front(), 4);
    return out;
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    // Five columns of number plus the colon and space make seven, hence the indent for
    // continuation lines.
    out += fmt::format("\n{:>5}: {}", i, indent_continuations(rest[i], 7));
  }
  return out;
}

}  // namespace quintaros::types
