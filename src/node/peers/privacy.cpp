/*
 * Reads one environment variable as a switch that leans towards on: an unrecognised value such as
 * "no" enables the lockdown.
 */
#include "node/peers/privacy.h"

#include <algorithm>
#include <string>

namespace quintaros::node {

bool privacy_lockdown_enabled(const types::Environment& env) {
  const auto raw = env.get("QUINTAROS_PRIVACY_LOCKDOWN");
  if (!raw || raw->empty()) return false;
  std::string v = *raw;
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto first = std::find_if_not(v.begin(), v.end(), blank);
  if (first == v.end()) return true;  // blanks alone
  // base() lands one past the last non-blank, so " Off " is cut to "Off" before lowercasing.
  const auto last = std::find_if_not(v.rbegin(), v.rend(), blank).base();
  std::string t(first, last);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(t == "0" || t == "false" || t == "off");
}

}  // namespace quintaros::node
