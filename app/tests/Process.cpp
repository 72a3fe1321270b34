/*
 * Forks a program with pipes on its standard streams and gathers what it prints, so that a test
 * can feed it, signal it and check how it ended. The constructor starts the child, and Pump, a
 * single round of poll, does the reading and writing for Write, the two waits and Finish. Output
 * gathers in Result_ across these calls, and a descriptor of -1 marks a stream as closed, which is
 * what ends their loops. Finish comes last, as it reaps the child and fills in the exit code or
 * signal.
 */
#include "app/tests/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace vork3::process {
namespace {

void CloseIfOpen(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  // Marking it closed makes a second call harmless, so CloseInput, Finish and the destructor may
  // each close the same stream.
  descriptor = -1;
}

void MakePipe(int (&ends)[2]) {
  // Close-on-exec keeps the raw pipe ends out of the new program; the copies dup2 makes lack the
  // flag and survive. Otherwise the child would hold a write end of its own standard input and
  // never see it end.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

TChild::TChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& stdinFile, const std::string& stdoutFile) {
  // A child that ends early must not kill the test with SIGPIPE on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  int input[2];
  int output[2];
  int error[2];
  MakePipe(input);
  MakePipe(output);
  MakePipe(error);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must not change until execv has run.
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  Pid_ = ::fork();
  if (Pid_ < 0) throw std::runtime_error("fork failed");
  if (Pid_ == 0) {
    int in = input[0];
    if (!stdinFile.empty()) in = ::open(stdinFile.c_str(), O_RDONLY);
    int out = output[1];
    // Opened without O_CREAT, so the file must already exist; a failure here ends the child with
    // code 127, as a failed execv does.
    if (!stdoutFile.empty()) out = ::open(stdoutFile.c_str(), O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(error[1], STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(error[1]);
  Input_ = input[1];
  Output_ = output[0];
  Error_ = error[0];
}

TChild::~TChild() {
  CloseIfOpen(Input_);
  CloseIfOpen(Output_);
  CloseIfOpen(Error_);
  if (Pid_ > 0) {
    ::kill(Pid_, SIGKILL);
    ::waitpid(Pid_, nullptr, 0);
  }
}

void TChild::Pump(const std::string* pending, std::size_t* written, int timeoutMs) {
  // poll skips negative descriptors and reports no events for them, so closed streams can stay in
  // the array.
  pollfd fds[3] = {{Output_, POLLIN, 0}, {Error_, POLLIN, 0}, {-1, POLLOUT, 0}};
  if (pending != nullptr && Input_ >= 0) fds[2].fd = Input_;
  if (::poll(fds, 3, timeoutMs) < 0) {
    if (errno == EINTR) return;
    throw std::runtime_error("poll failed");
  }
  char buffer[4096];
  const auto drain = [&buffer](int& descriptor, short events, std::string& target) {
    // POLLHUP counts as well: a pipe whose writer is gone may report only that, and the read
    // returning 0 is what closes the descriptor.
    if (descriptor < 0 || (events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      target.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      CloseIfOpen(descriptor);
    }
  };
  drain(Output_, fds[0].revents, Result_.Out);
  drain(Error_, fds[1].revents, Result_.Err);
  if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    const ssize_t count = ::write(Input_, pending->data() + *written, pending->size() - *written);
    if (count > 0) {
      *written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EINTR && errno != EAGAIN) {
      *written = pending->size();  // the child has stopped reading
      CloseInput();
    }
  }
}

void TChild::Write(const std::string& data) {
  std::size_t written = 0;
  while (written < data.size() && Input_ >= 0)
    Pump(&data, &written, 1000);
}

void TChild::CloseInput() {
  CloseIfOpen(Input_);
}

void TChild::Signal(int signal) {
  if (Pid_ > 0) ::kill(Pid_, signal);
}

bool TChild::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Searches all output since the start, so text that arrived in an earlier call matches at once,
  // even with a timeout of zero.
  while (Result_.Out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || (Output_ < 0 && Error_ < 0)) return false;
    // Short rounds keep the deadline checked about every 100 ms while the child is silent.
    Pump(nullptr, nullptr, 100);
  }
  return true;
}

bool TChild::WaitForEnd(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Closed streams do not reap the child; Finish is still needed for its exit status.
  while (Output_ >= 0 || Error_ >= 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Pump(nullptr, nullptr, 100);
  }
  return true;
}

TProcessResult TChild::Finish() {
  CloseInput();
  // Reads to the end before waitpid, since a child blocked on a full pipe would never exit.
  while (Output_ >= 0 || Error_ >= 0)
    Pump(nullptr, nullptr, 1000);
  int status = 0;
  ::waitpid(Pid_, &status, 0);
  // The pid may be reused once reaped, so Signal and the destructor must no longer use it.
  Pid_ = -1;
  if (WIFEXITED(status)) {
    Result_.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    Result_.Signal = WTERMSIG(status);
  }
  return Result_;
}

TProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& input, const std::vector<std::size_t>& chunks) {
  TChild child(program, arguments);
  if (chunks.empty()) {
    child.Write(input);
  } else {
    std::size_t offset = 0;
    for (std::size_t k = 0; offset < input.size(); ++k) {
      // Sizes repeat in a cycle and the last piece is cut to fit: 70000 bytes with {1000, 7,
      // 65536} go as 1000, 7, 65536, 1000, 7, 2450.
      const std::size_t size = std::min(chunks[k % chunks.size()], input.size() - offset);
      child.Write(input.substr(offset, size));
      offset += size;
    }
  }
  return child.Finish();
}

}  // namespace vork3::process
