#pragma once

// The publisher as an output of frame records: each record the recorder keeps, as the JSON
// object --json writes for it with the station added. The totals of the stats are the run's
// (TFrameCounts), not the publisher's own.

#include <string>

#include "output/FrameRecorder.h"
#include "output/StdoutWriter.h"
#include "output/mqtt/MqttPublisher.h"

namespace vork3::mqtt {

// Hands each payload to the publisher's queue.
class TPublisherTarget final : public TLineTarget {
 public:
  explicit TPublisherTarget(TMqttPublisher& publisher) : Publisher_(publisher) {}
  void Line(const std::string& payload) override { Publisher_.Publish(payload); }
  // Publishing never stops the text: a broker that refuses is reported by the publisher.
  bool Failed() const override { return false; }

 private:
  TMqttPublisher& Publisher_;
};

class TMqttOutput final : public TRecordOutput {
 public:
  // The payloads go to `target`: a TPublisherTarget, or a way round it that keeps the order of
  // several recordings. With `endOnRefusal`, a broker that refuses the login fails this
  // output, which ends a live run; a recording is decoded to its end either way.
  TMqttOutput(TMqttPublisher& publisher, TLineTarget& target, bool endOnRefusal)
      : Publisher_(publisher), Target_(target), EndOnRefusal_(endOnRefusal) {}

  void Record(const TFrameRecord& record) override { Target_.Line(Publisher_.Payload(record)); }
  bool Failed() const override { return EndOnRefusal_ && Publisher_.Failed(); }
  // Published frames carry the signal figures whether or not --json is given.
  bool WantsSignalFigures() const override { return true; }

 private:
  TMqttPublisher& Publisher_;
  TLineTarget& Target_;
  bool EndOnRefusal_;
};

}  // namespace vork3::mqtt
