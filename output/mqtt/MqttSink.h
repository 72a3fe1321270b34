#pragma once

// The publisher as an output of the block loop: each frame that the text output keeps, as the
// JSON object --json writes for it, with the totals the stats report.

#include <cstdint>
#include <string>

#include "output/FrameLog.h"
#include "output/FrameSink.h"
#include "output/StdoutWriter.h"
#include "output/mqtt/MqttPublisher.h"

namespace vork3::mqtt {

// Hands each text to the publisher's queue.
class TPublisherTarget final : public TLineTarget {
 public:
  explicit TPublisherTarget(TMqttPublisher& publisher) : Publisher_(publisher) {}
  void Line(const std::string& text) override { Publisher_.Frame(text); }
  // Publishing never stops the text: a broker that refuses is reported by the publisher.
  bool Failed() const override { return false; }

 private:
  TMqttPublisher& Publisher_;
};

class TMqttSink final : public TFrameSink {
 public:
  // `log`: the text output's options, for the same threshold, times and file name. The JSON
  // objects go to `target`: a TPublisherTarget, or a way round it that keeps the order of
  // several recordings. With `endOnRefusal`, a broker that refuses the login fails this
  // output, which ends a live run; a recording is decoded to its end either way.
  TMqttSink(TMqttPublisher& publisher, TLogOptions log, TLineTarget& target, bool endOnRefusal);

  void Frame(const TDecodedFrame& frame) override;
  void Decoded(std::size_t samples, const std::int16_t* history) override;
  void Lost(std::uint64_t samples) override;
  bool Failed() const override { return EndOnRefusal_ && Publisher_.Failed(); }
  // Published frames carry the signal figures whether or not --json is given.
  bool WantsSignalFigures() const override { return true; }
  bool WantsQualityCheck() const override { return Log_.FiltersByQuality(); }

 private:
  TMqttPublisher& Publisher_;
  TFrameLog Log_;
  TLineTarget& Target_;
  bool EndOnRefusal_;
  std::uint64_t Lost_ = 0;
};

}  // namespace vork3::mqtt
