#pragma once

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace vork3 {

// Decodes recordings without a window, each with a fresh decoder, and writes their lines to
// standard output in the order of the files, each as soon as every earlier file is done
// (with two or more files, after the file's name and ": "). Errors go to standard error, one
// line each; a file that fails does not stop the others. With a waterfall path (one file
// only) it also writes the recording's picture. SIGINT and SIGTERM end the inputs where they
// are. Returns the process exit code.
int RunHeadless(const TCommandLine& commandLine);

}  // namespace vork3
