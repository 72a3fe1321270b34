#include "output/Report.h"

#include <cstdio>

namespace vork3 {

void Report(const std::string& message) {
  std::fprintf(stderr, "vork3: %s\n", message.c_str());
}

}  // namespace vork3
