#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AudioSource.h"

namespace vork3 {

// A test input that delivers the samples it is given, when it is given them. The state is
// shared, so a test keeps a handle to it after the driver has taken the source.
class TScriptedAudio {
 public:
  // What Open answers.
  void SetOpenResult(TAudioOpenResult result);
  void SetStartResult(bool ok);
  // Queues samples for delivery (whole interleaved frames).
  void Feed(const std::vector<std::int16_t>& samples);
  // Samples per frame that the source delivers (1 unless set); before the source opens.
  void SetChannels(std::size_t channels);
  // The next Read reports a device failure (after the samples fed before it).
  void Fail();
  // The next Read reports audio lost below the source before its samples: `frames` of it, or
  // an overflow of unknown length. Call once the samples fed before have been consumed.
  void Lose(std::size_t frames, bool overflow);
  // Whether the source can also be read without blocking (ReadNow), as the sound server's
  // can; before the device is started.
  void SetReadsNow(bool readsNow);
  // Waits until every fed sample has been taken by the driver and the driver is waiting for
  // more (so it has handled them); false after the timeout. Not for a driver that reads on
  // the waiting thread's own loop: that one checks Consumed while it runs the loop.
  bool WaitUntilConsumed(int timeoutMs = 5000);
  bool Consumed() const;
  // Whether the last read ran on the calling thread.
  bool LastReadOnThisThread() const;

  int Opens() const;
  int Closes() const;
  bool Started() const;
  std::uint32_t SampleRate() const;

  // A source over the script, for the wave input's source factory.
  static std::unique_ptr<TAudioSource> MakeSource(const std::shared_ptr<TScriptedAudio>& script);

 private:
  friend class TScriptedSource;
  // With Mutex_ held: something for the reader (samples, a failure or a loss).
  bool HasNewsLocked() const;
  bool ConsumedLocked() const;
  mutable std::mutex Mutex_;
  std::condition_variable Changed_;
  std::deque<std::int16_t> Pending_;
  std::size_t Channels_ = 1;
  TAudioOpenResult OpenResult_ = TAudioOpenResult::Ok;
  bool StartResult_ = true;
  bool FailPending_ = false;
  std::size_t LostPending_ = 0;
  bool OverflowPending_ = false;
  bool Aborted_ = false;
  bool ReaderWaiting_ = false;
  bool ReadsNow_ = false;
  std::thread::id ReaderThread_;
  bool Started_ = false;
  int Opens_ = 0;
  int Closes_ = 0;
  std::uint32_t SampleRate_ = 0;
};

}  // namespace vork3
