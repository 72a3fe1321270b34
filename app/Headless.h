#pragma once

#include <string>

namespace vork3 {

inline constexpr int cExitSuccess = 0;
inline constexpr int cExitFailure = 1;  // input or output failed
inline constexpr int cExitUsage = 2;    // bad command line

struct THeadlessOptions {
  std::string InputPath;      // a file, or "-" for standard input
  std::string WaterfallPath;  // empty, or where to write the waterfall picture
};

// Whether the waterfall picture can be written in the format its file name's extension names;
// otherwise sets `error` to a sentence that says why.
bool CheckWaterfallPath(const std::string& path, std::string& error);

// Decodes a recording without a window: raw signed 16-bit little-endian mono samples at
// 11025 samples/s from the file at `path`, or from standard input when `path` is "-", fed
// block by block through the same pipeline as the window. Every decoded line goes to
// standard output as soon as it is decoded; errors and warnings go to standard error, one
// line each. With a waterfall path it also writes a picture with one row per block (row 0 the
// first), columns 0..1023 for bins 0..1023, each pixel grey at min(level, 255). Returns the
// process exit code.
int RunHeadless(const THeadlessOptions& options);

}  // namespace vork3
