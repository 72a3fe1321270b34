// Fuzz target for recordings: arbitrary bytes through the whole headless path (container
// recognition, the sound file library, rate and channel conversion, decoding and the waterfall
// picture), once from a file and once as a stream on standard input. Either the decoding
// succeeds and leaves a picture, or it fails with exit code 1; it never crashes.
//
// The first byte chooses the options: bit 0 the picture format, bits 1-2 the channel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/ExitCodes.h"
#include "run/Recordings.h"

namespace {

std::string gFolder;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "recording_fuzz: %s\n", what);
  std::abort();
}

bool WriteAll(int descriptor, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(descriptor, data, size);
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

void Decode(const std::string& input, const std::string& picture, int channel) {
  vork3::TRecordingOptions line;
  line.Inputs = {input};
  line.WaterfallPath = picture;
  line.Channel = channel;
  line.Jobs = 1;
  ::unlink(picture.c_str());
  const int code = vork3::DecodeRecordings(line);
  struct stat status {};
  const bool written = ::stat(picture.c_str(), &status) == 0;
  if (code == vork3::cExitSuccess && !written) Fail("success without a picture");
  if (code != vork3::cExitSuccess && code != vork3::cExitFailure) Fail("unexpected exit code");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pipe's reader may stop early; the writer then sees EPIPE instead of being killed.
  std::signal(SIGPIPE, SIG_IGN);
  // Decoded lines are of no interest here; the failures the target checks are its own.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) Fail("cannot silence standard output");
  char folder[] = "/tmp/vork3-fuzz.XXXXXX";
  if (::mkdtemp(folder) == nullptr) Fail("cannot make a temporary folder");
  gFolder = folder;
  std::atexit([] {
    ::unlink((gFolder + "/input").c_str());
    ::rmdir(gFolder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string extension = (data[0] & 1) ? ".png" : ".pgm";
  const int channel = (data[0] >> 1) & 3;
  ++data;
  --size;

  const std::string input = gFolder + "/input";
  const std::string picture = gFolder + "/picture" + extension;
  const int file = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0 || !WriteAll(file, data, size) || ::close(file) != 0) Fail("cannot write input");
  Decode(input, picture, channel);

  // The same bytes as a stream: a pipe on standard input, fed by a second thread.
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) Fail("cannot make a pipe");
  const int savedInput = ::dup(STDIN_FILENO);
  ::dup2(pipeEnds[0], STDIN_FILENO);
  ::close(pipeEnds[0]);
  std::thread writer([&] {
    WriteAll(pipeEnds[1], data, size);  // the reader may stop early: a failed write is fine
    ::close(pipeEnds[1]);
  });
  Decode("-", picture, channel);
  ::dup2(savedInput, STDIN_FILENO);  // also closes our end, so a waiting writer sees EPIPE
  ::close(savedInput);
  writer.join();
  ::unlink(picture.c_str());
  return 0;
}
