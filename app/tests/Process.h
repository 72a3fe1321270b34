#pragma once

// Runs a program in a child process with its standard streams connected to pipes, for the
// tests of the command-line program.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vork3::process {

struct TProcessResult {
  int ExitCode = -1;  // -1 when the child ended by a signal
  int Signal = 0;
  std::string Out;
  std::string Err;
};

class TChild {
 public:
  // Starts `program` with `arguments`. Standard input is a pipe, or the file `stdinFile`
  // when that is not empty; standard output is a pipe, or the file `stdoutFile`.
  TChild(const std::string& program, const std::vector<std::string>& arguments,
         const std::string& stdinFile = "", const std::string& stdoutFile = "");
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // Writes all of `data` to the child's standard input while collecting its output.
  void Write(const std::string& data);
  void CloseInput();
  // Sends `signal` to the child.
  void Signal(int signal);
  // Collects output until standard output contains `text` or `timeout` passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Collects output, standard input left open, until the child closes its output (as it does
  // when it ends) or `timeout` passes; whether it did.
  bool WaitForEnd(std::chrono::milliseconds timeout);
  // Closes standard input, collects the rest of the output and waits for the end.
  TProcessResult Finish();
  const std::string& Out() const { return Result_.Out; }
  pid_t Pid() const { return Pid_; }

 private:
  // One round of poll over the open pipes; writes from `pending` if given.
  void Pump(const std::string* pending, std::size_t* written, int timeoutMs);

  pid_t Pid_ = -1;
  int Input_ = -1;
  int Output_ = -1;
  int Error_ = -1;
  TProcessResult Result_;
};

// Runs to the end: `input` is written to standard input in pieces of the sizes in `chunks`
// (repeated), or in one piece when `chunks` is empty.
TProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& input = "",
                          const std::vector<std::size_t>& chunks = {});

}  // namespace vork3::process
