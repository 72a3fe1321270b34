#include "output/Report.h"

#include <cstdio>

#include "common/Escape.h"

namespace vork3 {

void Report(const std::string& message) {
  // Names in messages come from outside: escaped, a message stays one line.
  std::fprintf(stderr, "vork3: %s\n", EscapeControl(message).c_str());
}

}  // namespace vork3
