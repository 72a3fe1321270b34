// The program vork3: the window on the default audio input when started without arguments,
// or headless decoding of recordings, or of the live input with --listen.
#include <chrono>
#include <cstdio>

#include "app/CommandLine.h"
#include "app/Outputs.h"
#include "app/RunOptions.h"
#include "app/Window.h"
#include "app/vork3_p.h"
#include "audio/AudioSource.h"
#include "run/Listen.h"
#include "run/Recordings.h"

#if defined(__SANITIZE_ADDRESS__)
// In the sanitizer build: the Vorbis decoder under the sound file library does not free its
// setup when the library gives up on a damaged Ogg stream. That leak is inside the codec
// library, and the damaged stream is already reported as an error.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvorbis.so.0\n";
}
// Without the table of suppressions used, so that standard error keeps its one line.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif

int main(int argc, char** argv) {
  const vork3::TCommandLine commandLine = vork3::ParseCommandLine(argc, argv);
  if (commandLine.Mode == vork3::TRunMode::Message) {
    std::fputs(commandLine.Text.c_str(), commandLine.ExitCode == 0 ? stdout : stderr);
    return commandLine.ExitCode;
  }
  if (commandLine.Mode == vork3::TRunMode::ListDevices) return vork3::ListDevices();
  if (commandLine.ServerBufferMs != 0) {
    vork3::SetSoundServerBuffer(std::chrono::milliseconds(commandLine.ServerBufferMs));
  }
  vork3::TOutputs outputs(commandLine);
  if (outputs.SetupError() != vork3::cExitSuccess) return outputs.SetupError();
  switch (commandLine.Mode) {
    case vork3::TRunMode::Window: {
      // --json and --summary are refused without an input, so only the text options remain.
      // With --mqtt the window's frames go through the log as well, which writes them
      // unchanged without these options, so that the broker gets each frame's facts.
      vork3::TWindowOptions window;
      if (commandLine.Timestamps || commandLine.MinQuality > 0.0f || outputs.Publishing()) {
        window.Log = vork3::LogOptionsOf(commandLine);
        window.Records = outputs.WindowOutput();
        window.Counts = &outputs.Counts();
      }
      window.Demodulator = commandLine.Demodulator;
      const int code = !commandLine.Device.empty()
                           ? vork3::RunWindowOn(argc, argv, commandLine.Device,
                                                vork3::NetworkFormatOf(commandLine), window)
                           : vork3::RunWindow(argc, argv, {}, window);
      return outputs.Finish(code);
    }
    case vork3::TRunMode::Decode: {
      vork3::TRecordingOptions options = vork3::RecordingOptionsOf(commandLine);
      outputs.AttachTo(options);
      return outputs.Finish(vork3::DecodeRecordings(options));
    }
    case vork3::TRunMode::Listen: {
      vork3::TListenOptions options = vork3::ListenOptionsOf(commandLine);
      outputs.AttachTo(options);
      return outputs.Finish(vork3::RunListen(options));
    }
    case vork3::TRunMode::ListDevices:
    case vork3::TRunMode::Message:
      break;
  }
  return vork3::cExitFailure;
}
