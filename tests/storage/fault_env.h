// An Env for tests: records every mutating call in order ("append blocks.bin",
// "sync chain-meta.json.tmp", "rename chain-meta.json.tmp chain-meta.json", ...) and can
// fail the Nth one, counting from 1, with EIO (or `failure`): once (`fail_at`), or as a
// crash (`crash_at`: that call and every later one fail, as if the process had died
// there, or the disk had filled up with `failure` set to ENOSPC until `crash_at` is reset).
// It also keeps how much of each file it wrote is synced, so that a test can drop the
// rest (`drop_unsynced`), as a power cut drops what was only in the page cache.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/env.h"

namespace quintaros::testing {

class FaultEnv : public storage::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(storage::Env::posix()) {}

  std::vector<std::string> log;
  int fail_at = 0;   // 0: never
  int crash_at = 0;  // 0: never
  int calls = 0;
  std::error_code failure = std::make_error_code(std::errc::io_error);  // what a failing call returns

  // True when the call is the one to fail.
  bool step(std::string entry) {
    log.push_back(std::move(entry));
    ++calls;
    return calls == fail_at || (crash_at != 0 && calls >= crash_at);
  }

  // Cuts every file written through this Env to the length it had at its last sync
  // (0 when never synced since it was created or truncated).
  void drop_unsynced() {
    for (const auto& [p, length] : synced_) {
      std::error_code ec;
      if (std::filesystem::exists(p, ec) && std::filesystem::file_size(p, ec) > length) {
        std::filesystem::resize_file(p, length, ec);
      }
    }
  }
  std::unexpected<std::error_code> eio() const { return std::unexpected(failure); }
  static std::string name(const std::filesystem::path& p) { return p.filename().string(); }

  storage::IoResult<std::unique_ptr<storage::WritableFile>> open_writable(const std::filesystem::path& p,
                                                                          storage::OpenMode mode) override {
    static constexpr const char* kModes[] = {"truncate",         "append",          "exclusive",
                                             "exclusive-private", "truncate-private", "exclusive-secret"};
    if (step(std::string("open-") + kModes[static_cast<int>(mode)] + " " + name(p))) return eio();
    auto file = target().open_writable(p, mode);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    synced_[p] = mode == storage::OpenMode::Append ? std::filesystem::file_size(p, ec) : 0;
    return std::unique_ptr<storage::WritableFile>(new File(*this, std::move(*file), p));
  }
  storage::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (step("rename " + name(from) + " " + name(to))) return eio();
    auto r = target().rename(from, to);
    if (r) {
      if (auto it = synced_.find(from); it != synced_.end()) {
        synced_[to] = it->second;
        synced_.erase(it);
      } else {
        synced_.erase(to);
      }
    }
    return r;
  }
  storage::IoResult<void> link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (step("link " + name(to))) return eio();
    return target().link(from, to);
  }
  storage::IoResult<void> remove(const std::filesystem::path& p) override {
    log.push_back("remove " + name(p));  // cleanup never fails here: it is what failures call
    return target().remove(p);
  }
  storage::IoResult<void> truncate_and_sync(const std::filesystem::path& p, uint64_t size) override {
    if (step("truncate " + name(p) + " " + std::to_string(size))) return eio();
    auto r = target().truncate_and_sync(p, size);
    if (r) synced_[p] = size;
    return r;
  }
  storage::IoResult<void> sync_dir(const std::filesystem::path& dir) override {
    if (step("sync-dir")) return eio();
    return target().sync_dir(dir);
  }

  // Entries that mention `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& e : log)
      if (e.find(needle) != std::string::npos) out.push_back(e);
    return out;
  }

 private:
  class File : public storage::WritableFile {
   public:
    File(FaultEnv& env, std::unique_ptr<storage::WritableFile> inner, std::filesystem::path path)
        : env_(env), inner_(std::move(inner)), path_(std::move(path)), name_(path_.filename().string()) {}
    storage::IoResult<void> append(types::ByteSpan b) override {
      if (env_.step("append " + name_)) return env_.eio();
      return inner_->append(b);
    }
    storage::IoResult<void> flush() override { return inner_->flush(); }
    storage::IoResult<void> sync() override {
      if (env_.step("sync " + name_)) return env_.eio();
      auto r = inner_->sync();
      std::error_code ec;
      if (r) env_.synced_[path_] = std::filesystem::file_size(path_, ec);
      return r;
    }
    storage::IoResult<void> close() override {
      if (env_.step("close " + name_)) return env_.eio();
      return inner_->close();
    }

   private:
    FaultEnv& env_;
    std::unique_ptr<storage::WritableFile> inner_;
    std::filesystem::path path_;
    std::string name_;
  };

  std::map<std::filesystem::path, uint64_t> synced_;
};

// The shape of a test that cuts the power at every step in turn: `run(0, &calls)` is the
// clean run, which sets how many calls it made through its FaultEnv; then `run(n, ...)`
// for each n up to that count, under a trace naming n.
template <class Run>
void at_every_crash_point(Run run) {
  int steps = 0;
  run(0, &steps);
  ASSERT_GT(steps, 0);
  for (int crash_at = 1; crash_at <= steps; ++crash_at) {
    SCOPED_TRACE(crash_at);
    int ignored = 0;
    run(crash_at, &ignored);
  }
}

}  // namespace quintaros::testing
