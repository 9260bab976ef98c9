// What a program's command-line parser hands back instead of exiting: the text for each
// stream and the status, so that main and the tests treat help, version and errors alike.
#pragma once

#include <string>

namespace quintaros::cli {

struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

}  // namespace quintaros::cli
