#pragma once

#include <string>

namespace vork3 {

// One line on standard error, "vork3: " and the message: every error and warning of a run
// without a window.
void Report(const std::string& message);

}  // namespace vork3
