// Reads the published test vectors kept under tests/data/vectors.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quintaros::testing {

inline std::string data_path(const std::string& relative) {
  return std::string(QUINTAROS_TEST_DATA_DIR) + "/" + relative;
}

// Throws on a missing file and, through parse, on malformed JSON, so a test cannot pass over
// absent vectors. `file` is relative to the vectors directory.
inline nlohmann::json load_vectors(const std::string& file) {
  std::ifstream in(data_path("vectors/" + file));
  if (!in) throw std::runtime_error("missing vector file " + file);
  return nlohmann::json::parse(in);
}

}  // namespace quintaros::testing
