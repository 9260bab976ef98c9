// The error chain that programs report as "Error: <message>" followed by its causes.
//
// Libraries return their own enumerations; callers near the programs wrap them with
// context lines. The outermost context is the headline, the original error the last cause.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quintaros::types {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Any value with a to_string() (error enumerations, other chains' heads).
  template <class E>
    requires requires(const E& e) { { e.to_string() } -> std::convertible_to<std::string>; }
  static Error from(const E& e) {
    return Error(e.to_string());
  }

  // Adds a line of context above the current message: it becomes the headline.
  Error&& context(std::string line) && {
    prepend(std::move(line));
    return std::move(*this);
  }
  Error& context(std::string line) & {
    prepend(std::move(line));
    return *this;
  }

  // The headline: the outermost context, or the message itself.
  const std::string& message() const;
  // Everything below the headline, outermost first.
  std::vector<std::string> causes() const;
  const std::vector<std::string>& chain() const { return chain_; }

  // The headline alone, as a Display text.
  std::string to_string() const { return message(); }

  // The report a program prints on failure:
  //   Error: <headline>
  //
  //   Caused by:
  //       <cause>            (one cause)
  //           0: <cause>     (several: the number right-aligned in five columns)
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  // Appended, then rotated to the front: g++ 12 at -O3 reports a null dereference in an
  // insert at the front of a vector that may be empty.
  void prepend(std::string line) {
    chain_.push_back(std::move(line));
    std::rotate(chain_.begin(), chain_.end() - 1, chain_.end());
  }
  std::vector<std::string> chain_;
};

}  // namespace quintaros::types

template <>
struct fmt::formatter<quintaros::types::Error> : fmt::formatter<std::string_view> {
  auto format(const quintaros::types::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
