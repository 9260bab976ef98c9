// quintaros-receipt-evidence: checks one wallet receipt against one block and an
// independently obtained block hash, offline.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "quintaros-receipt-evidence/run.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    return quintaros::receipt_evidence_app::evidence_main(args, {});
  } catch (const std::exception& e) {
    // Nothing below throws on purpose; an escape here is a bug, reported plainly.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "Error: unexpected failure\n");
    return 1;
  }
}
