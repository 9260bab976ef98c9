// The environment seam: one reader of process variables. Programs pass
// `system_environment()`; tests pass a `MapEnvironment` with exactly the variables the
// case needs, so a variable set on the developer's machine never changes a test.
//
// Thread rules: the system reader may be used from any thread as long as nothing in the
// process calls setenv; a MapEnvironment is immutable once shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quintaros::types {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw value, nullopt when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;

  // The value when set and valid UTF-8, else nullopt.
  std::optional<std::string> text(std::string_view name) const;
  // True when the variable is set at all (even empty).
  bool is_set(std::string_view name) const { return get(name).has_value(); }
};

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

const Environment& system_environment();

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

  std::optional<std::string> get(std::string_view name) const override;
  MapEnvironment& set(std::string name, std::string value) {
    vars_.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace quintaros::types
