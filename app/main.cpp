// The program vork3: the window on the default audio input when started without arguments,
// or headless decoding of recordings, or of the live input with --listen.
#include <cstdio>

#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/Listen.h"
#include "app/Window.h"
#include "app/vork3_p.h"

namespace {

// What a network stream carries: the SDR programs' default unless described.
vork3::TNetworkFormat NetworkFormat(const vork3::TCommandLine& commandLine) {
  vork3::TNetworkFormat format;
  if (commandLine.Raw) {
    format.Raw = *commandLine.Raw;
    // Only the rate defaults differently from raw files.
    if (!commandLine.RateGiven) format.Raw.Rate = vork3::TNetworkFormat{}.Raw.Rate;
  }
  format.Channel = commandLine.Channel;
  return format;
}

}  // namespace

int main(int argc, char** argv) {
  const vork3::TCommandLine commandLine = vork3::ParseCommandLine(argc, argv);
  switch (commandLine.Mode) {
    case vork3::TRunMode::Window:
      if (commandLine.Timestamps || commandLine.MinQuality > 0.0f) {
        vork3::TLogOptions log;
        log.Timestamps = commandLine.Timestamps;
        log.MinQuality = commandLine.MinQuality;
        vork3::SetWindowLogOptions(log);
      }
      if (!commandLine.Device.empty()) {
        return vork3::RunWindowOn(argc, argv, commandLine.Device, NetworkFormat(commandLine));
      }
      return vork3::RunWindow(argc, argv);
    case vork3::TRunMode::Message:
      std::fputs(commandLine.Text.c_str(), commandLine.ExitCode == 0 ? stdout : stderr);
      return commandLine.ExitCode;
    case vork3::TRunMode::Decode:
      return vork3::RunHeadless(commandLine);
    case vork3::TRunMode::ListDevices:
      return vork3::ListDevices();
    case vork3::TRunMode::Listen: {
      vork3::TListenOptions listen;
      listen.Device = commandLine.Device;
      listen.Log.Timestamps = commandLine.Timestamps;
      listen.Log.Json = commandLine.Json;
      listen.Log.MinQuality = commandLine.MinQuality;
      listen.Summary = commandLine.Summary;
      listen.WaterfallPath = commandLine.WaterfallPath;
      listen.Network = NetworkFormat(commandLine);
      return vork3::RunListen(listen);
    }
  }
  return vork3::cExitFailure;
}
