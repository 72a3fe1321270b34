#include "output/FilePlacement.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vork3::files {

// The folder of `path`: "." for a bare name.
std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What follows the last slash.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// $TMPDIR, else /tmp.
std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// Writes all of `size` bytes; false with errno set when it cannot.
bool WriteAll(int descriptor, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t count = ::write(descriptor, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EIO;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// A file in `folder` with no name (removed by the system however the program ends), or where
// the file system has no unnamed files, one with a short unique name in `named`, which the
// caller removes. Created with `mode` as the umask allows; -1 with errno set on failure.
int CreateUnnamed(const std::string& folder, mode_t mode, std::string& named) {
  named.clear();
  const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return descriptor;
  }
  named = folder + "/.vork3-XXXXXX";
  const int fallback = ::mkostemp(named.data(), O_CLOEXEC);
  if (fallback < 0) {
    named.clear();
    return -1;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fallback, mode & ~mask);
  return fallback;
}

// Gives the unnamed file `descriptor` the name `target` in one step: linked under a fresh
// short name, then renamed over `target`. False with errno set.
bool LinkInPlace(int descriptor, const std::string& target) {
  const std::string source = "/proc/self/fd/" + std::to_string(descriptor);
  const std::string folder = Folder(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "/.vork3-XXXXXX";
    // A unique name from mkstemp's pattern, made free again for the link.
    const int probe = ::mkostemp(name.data(), O_CLOEXEC);
    if (probe < 0) return false;
    ::close(probe);
    ::unlink(name.c_str());
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(name.c_str(), target.c_str()) != 0) {
      const int saved = errno;
      ::unlink(name.c_str());
      errno = saved;
      return false;
    }
    return true;
  }
  errno = EEXIST;
  return false;
}

// Makes what a rename into `folder` did last through a power cut.
void SyncFolder(const std::string& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

// The file a chain of symbolic links ends at, when it does not exist yet; `path` otherwise.
std::string FollowMissing(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    std::string text(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t size = ::readlink(current.c_str(), text.data(), text.size());
    if (size <= 0) return current;
    text.resize(static_cast<std::size_t>(size));
    current = text.starts_with("/") ? text : Folder(current) + "/" + text;
  }
  return current;
}

// Opens a device or pipe for writing; a pipe with no reader yet is waited for until one
// comes or `stopDescriptor` becomes readable (errno EINTR then).
int OpenInPlace(const std::string& target, int stopDescriptor) {
  for (;;) {
    const int descriptor = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
      // Writes wait for the reader from here on, as for any output.
      ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
      return descriptor;
    }
    if (errno != ENXIO) return -1;
    pollfd wait{stopDescriptor, POLLIN, 0};
    if (stopDescriptor >= 0 && ::poll(&wait, 1, 100) > 0) {
      errno = EINTR;
      return -1;
    }
    if (stopDescriptor < 0) ::poll(nullptr, 0, 100);
  }
}

}  // namespace vork3::files
