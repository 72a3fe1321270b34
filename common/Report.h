#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/Escape.h"

namespace vork3 {

// "vork3: " and the message: the form of every error, warning and note the program gives.
// Names in messages come from outside: escaped, a message stays one line and cannot steer the
// terminal.
inline std::string ReportText(std::string_view message) {
  return "vork3: " + EscapeControl(message);
}

// That line on standard error.
inline void Report(const std::string& message) {
  std::fprintf(stderr, "%s\n", ReportText(message).c_str());
}

}  // namespace vork3
