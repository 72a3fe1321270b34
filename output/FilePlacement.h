#pragma once

// Putting a written file in place so that no ending of the program leaves a partial one: files
// without a name until they are complete, linked or renamed over their target in one step,
// and outputs that are devices or pipes opened where they are. POSIX, with errno kept for the
// caller's message.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vork3::files {

// The folder of `path`: "." for a bare name.
std::string Folder(const std::string& path);

// What follows the last slash.
std::string BaseName(const std::string& path);

// $TMPDIR, else /tmp.
std::string TemporaryFolder();

// Writes all of `size` bytes; false with errno set when it cannot.
bool WriteAll(int descriptor, const void* data, std::size_t size);

// A file in `folder` with no name (removed by the system however the program ends), or where
// the file system has no unnamed files, one with a short unique name in `named`, which the
// caller removes. Created with `mode` as the umask allows; -1 with errno set on failure.
int CreateUnnamed(const std::string& folder, mode_t mode, std::string& named);

// Gives the unnamed file `descriptor` the name `target` in one step: linked under a fresh
// short name, then renamed over `target`. False with errno set.
bool LinkInPlace(int descriptor, const std::string& target);

// Makes what a rename into `folder` did last through a power cut.
void SyncFolder(const std::string& folder);

// The file a chain of symbolic links ends at, when it does not exist yet; `path` otherwise.
std::string FollowMissing(const std::string& path);

// Opens a device or pipe for writing; a pipe with no reader yet is waited for until one
// comes or `stopDescriptor` becomes readable (errno EINTR then).
int OpenInPlace(const std::string& target, int stopDescriptor);

}  // namespace vork3::files
