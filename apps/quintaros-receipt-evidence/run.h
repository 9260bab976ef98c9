// One run of quintaros-receipt-evidence: parse, anchor, receipt, block, the checks, the
// report. Nothing is written to disk and nothing is contacted.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace quintaros::receipt_evidence_app {

struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The exit status: 0 verified (or help), 1 any failure after the command line was
// accepted (reported as "Error: ..." with its causes on `err`, nothing on `out`), 2 a
// command-line error.
int evidence_main(std::span<const std::string> args, Io io);

}  // namespace quintaros::receipt_evidence_app
