#include "app/RunOptions.h"

namespace vork3 {

TLogOptions LogOptionsOf(const TCommandLine& commandLine) {
  TLogOptions log;
  log.Timestamps = commandLine.Timestamps;
  log.Json = commandLine.Json;
  log.MinQuality = commandLine.MinQuality;
  log.SignalFigures = commandLine.Json || commandLine.Summary;
  return log;
}

TRecordingOptions RecordingOptionsOf(const TCommandLine& commandLine) {
  TRecordingOptions options;
  options.Inputs = commandLine.Inputs;
  options.WaterfallPath = commandLine.WaterfallPath;
  options.Channel = commandLine.Channel;
  options.Raw = commandLine.Raw;
  options.Jobs = commandLine.Jobs;
  options.Log = LogOptionsOf(commandLine);
  options.Summary = commandLine.Summary;
  options.Demodulator = commandLine.Demodulator;
  return options;
}

TListenOptions ListenOptionsOf(const TCommandLine& commandLine) {
  TListenOptions options;
  options.Device = commandLine.Device;
  options.Log = LogOptionsOf(commandLine);
  options.Summary = commandLine.Summary;
  options.WaterfallPath = commandLine.WaterfallPath;
  options.Demodulator = commandLine.Demodulator;
  options.Network = NetworkFormatOf(commandLine);
  return options;
}

TNetworkFormat NetworkFormatOf(const TCommandLine& commandLine) {
  TNetworkFormat format;
  if (commandLine.Raw) {
    format.Raw = *commandLine.Raw;
    // Only the rate defaults differently from raw files.
    if (!commandLine.RateGiven) format.Raw.Rate = TNetworkFormat{}.Raw.Rate;
  }
  format.Channel = commandLine.Channel;
  return format;
}

}  // namespace vork3
