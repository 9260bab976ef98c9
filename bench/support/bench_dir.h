// A fresh folder under the system's temporary folder for a benchmark's files, removed
// with its content.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "types/fatal.h"

namespace quintaros::bench {

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quintaros-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) quintaros::types::fatal("mkdtemp failed");
    path_ = pattern;
  }
  BenchDir(BenchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  BenchDir& operator=(BenchDir&&) = delete;
  ~BenchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quintaros::bench
