/*
 * Serialises decoded frames to JSON and passes the kept ones to the target, keeping the
 * publisher's counts in step.
 */
#include "output/mqtt/MqttSink.h"

#include <utility>

namespace vork3::mqtt {
namespace {

TLogOptions AsJson(TLogOptions log) {
  log.Json = true;
  return log;
}

}  // namespace

TMqttSink::TMqttSink(TMqttPublisher& publisher, TLogOptions log, TLineTarget& target,
                     bool endOnRefusal)
    : Publisher_(publisher),
      Log_(AsJson(std::move(log))),
      Target_(target),
      EndOnRefusal_(endOnRefusal) {}

void TMqttSink::Frame(const TDecodedFrame& frame) {
  // An empty result means the log filtered the frame out, so it is counted but nothing is sent.
  const std::optional<std::string> json =
      Log_.Frame(frame.Line, frame.Facts, frame.Time, frame.Channel);
  if (!json) {
    Publisher_.AddFilteredOut();
    return;
  }
  Publisher_.AddPrinted();
  Target_.Line(*json);
}

void TMqttSink::Decoded(std::size_t samples, const std::int16_t* /*history*/) {
  Publisher_.AddDecoded(samples);
}

void TMqttSink::Lost(std::uint64_t samples) {
  // Losses of 5 and then 7 samples are passed on as running totals, 5 and then 12.
  Lost_ += samples;
  Publisher_.SetLost(Lost_);
}

}  // namespace vork3::mqtt
