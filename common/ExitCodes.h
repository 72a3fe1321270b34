#pragma once

namespace vork3 {

// The program's exit codes, the same for every way in.
inline constexpr int cExitSuccess = 0;
inline constexpr int cExitFailure = 1;  // input or output failed
inline constexpr int cExitUsage = 2;    // bad command line

}  // namespace vork3
