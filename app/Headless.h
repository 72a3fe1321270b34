#pragma once

#include <string>

namespace vork3 {

inline constexpr int cExitSuccess = 0;
inline constexpr int cExitFailure = 1;  // input or output failed
inline constexpr int cExitUsage = 2;    // bad command line

// Decodes a recording without a window: raw signed 16-bit little-endian mono samples at
// 11025 samples/s from the file at `path`, or from standard input when `path` is "-", fed
// block by block through the same pipeline as the window. Every decoded line goes to
// standard output as soon as it is decoded; errors and warnings go to standard error, one
// line each. Returns the process exit code.
int RunHeadless(const std::string& path);

}  // namespace vork3
