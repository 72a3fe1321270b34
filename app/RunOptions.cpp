/*
 * Copies command line settings into the options of each kind of run. Recordings and live input
 * both get their log settings through LogOptionsOf, so a log option added there reaches both.
 * Fields not assigned here keep their defaults until the caller sets them, as TOutputs::AttachTo
 * does for the outputs.
 */
#include "app/RunOptions.h"

namespace vork3 {

TLogOptions LogOptionsOf(const TCommandLine& commandLine) {
  TLogOptions log;
  log.Timestamps = commandLine.Timestamps;
  log.Json = commandLine.Json;
  log.MinQuality = commandLine.MinQuality;
  return log;
}

TRecordingOptions RecordingOptionsOf(const TCommandLine& commandLine) {
  TRecordingOptions options;
  options.Inputs = commandLine.Inputs;
  options.WaterfallPath = commandLine.WaterfallPath;
  options.Channel = commandLine.Channel;
  options.Jobs = commandLine.Jobs;
  options.Log = LogOptionsOf(commandLine);
  options.Summary = commandLine.Summary;
  return options;
}

TListenOptions ListenOptionsOf(const TCommandLine& commandLine) {
  TListenOptions options;
  options.Device = commandLine.Device;
  options.Log = LogOptionsOf(commandLine);
  options.Summary = commandLine.Summary;
  options.WaterfallPath = commandLine.WaterfallPath;
  return options;
}

}  // namespace vork3
