// The real file system, counting how chain files ("blocks.*") are read: whole, ranged
// (with the bytes asked for) and piece by piece through open_readable (the largest
// piece and the bytes of all of them).
#pragma once

#include <algorithm>
#include <memory>

#include "storage/env.h"

namespace quintaros::storage::test_support {

class CountingEnv final : public EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(Env::posix()) {}
  IoResult<types::Bytes> read_file(const path& p) override {
    if (chain_file(p)) ++whole_reads;
    return EnvWrapper::read_file(p);
  }
  IoResult<types::Bytes> read_at(const path& p, uint64_t offset, uint64_t length) override {
    ++ranged_reads;
    ranged_bytes += length;
    return EnvWrapper::read_at(p, offset, length);
  }
  IoResult<std::unique_ptr<ReadableFile>> open_readable(const path& p) override {
    auto file = EnvWrapper::open_readable(p);
    if (!file || !chain_file(p)) return file;
    return std::unique_ptr<ReadableFile>(new Counted(std::move(*file), *this));
  }
  int whole_reads = 0;
  int ranged_reads = 0;
  uint64_t ranged_bytes = 0;
  uint64_t largest_piece = 0;
  uint64_t piece_bytes = 0;

 private:
  static bool chain_file(const path& p) { return p.filename().string().starts_with("blocks."); }

  class Counted final : public ReadableFile {
   public:
    Counted(std::unique_ptr<ReadableFile> inner, CountingEnv& env) : inner_(std::move(inner)), env_(env) {}
    IoResult<size_t> read(std::span<uint8_t> out) override {
      auto n = inner_->read(out);
      if (n) {
        env_.largest_piece = std::max<uint64_t>(env_.largest_piece, *n);
        env_.piece_bytes += *n;
      }
      return n;
    }

   private:
    std::unique_ptr<ReadableFile> inner_;
    CountingEnv& env_;
  };
};

}  // namespace quintaros::storage::test_support
