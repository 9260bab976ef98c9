// Reading a program's help output: which options and subcommands it lists without a line
// of help.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quintaros::testing {

// The entries of the "Options:", "Positionals:" and "Subcommands:" sections whose help
// column is empty, on their own line and on the next (where a long name pushes it).
inline std::vector<std::string> undocumented_entries(const std::string& help) {
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> missing;
  bool listing = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "Options:" || line == "Positionals:" || line == "Subcommands:") {
      listing = true;
      continue;
    }
    if (line.empty() || line[0] != ' ') {
      listing = false;
      continue;
    }
    if (!listing || line.size() < 3 || line[2] == ' ') continue;  // a continuation line
    const std::string_view rest = std::string_view(line).substr(2);
    const size_t gap = rest.find("  ");
    const std::string name(rest.substr(0, gap));
    bool documented = gap != std::string_view::npos && rest.find_first_not_of(' ', gap) != std::string_view::npos;
    if (!documented && i + 1 < lines.size()) {
      const std::string& next = lines[i + 1];
      documented = next.starts_with("    ") && next.find_first_not_of(' ') != std::string::npos;
    }
    if (!documented) missing.push_back(name);
  }
  return missing;
}

}  // namespace quintaros::testing
