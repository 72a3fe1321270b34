#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vork3 {

// The audio the capture has read but its consumer has not yet taken, so that a consumer held
// up for a while (a stalled window, a stopped process) loses nothing. One producer thread
// writes, one consumer thread reads; neither takes a lock or allocates after construction.
//
// Audio that is lost (no room left, or lost below us) is counted and leaves a gap mark at the
// place in the stream where it was lost, so the consumer can tell that the samples before and
// after the mark are not contiguous.
//
// A stream of several channels is held as interleaved frames of `channels` samples each; every
// count and position below is then in frames (a "sample" is one frame), so that a loss or a gap
// is the same for every channel.
class TCaptureBuffer {
 public:
  // Holds at least `minimumSamples` frames (rounded up to a power of two).
  explicit TCaptureBuffer(std::size_t minimumSamples, std::size_t channels = 1);
  TCaptureBuffer(const TCaptureBuffer&) = delete;
  TCaptureBuffer& operator=(const TCaptureBuffer&) = delete;

  // In frames.
  std::size_t Capacity() const { return Mask_ + 1; }
  std::size_t Channels() const { return Channels_; }

  // Producer. Appends the samples that fit; the rest are counted as lost for want of room and
  // leave a gap before whatever is written next.
  void Write(const std::int16_t* samples, std::size_t count);
  // Producer. `count` samples were lost before the next written sample (0 when the length is
  // unknown, as after an overflow the audio library only flags).
  void MarkLoss(std::uint64_t count, bool unknownLength);

  // Consumer. Takes up to `count` samples, never reading across a gap: a read stops where a gap
  // begins, and the next read starts after it with `gapBefore` set (and at least one sample).
  std::size_t Read(std::int16_t* samples, std::size_t count, bool& gapBefore);
  // Consumer. Samples ready to read before the next gap (or in all).
  std::size_t Available() const;

  // Producer. The last sample written so far was captured at `time`.
  void StampCapture(std::chrono::system_clock::time_point time);
  // Consumer. The latest stamp: when `written` samples had been written, the last of them was
  // captured at `time`. False before the first stamp.
  bool LatestCapture(std::uint64_t& written, std::chrono::system_clock::time_point& time) const;
  // Consumer. When the sample at buffer position `position` (one read already, after the last
  // gap passed) was captured, from the latest stamp and the lengths of the gaps between them.
  // False before the first stamp.
  bool CaptureTimeOf(std::uint64_t position, std::uint32_t sampleRate,
                     std::chrono::system_clock::time_point& time) const;
  // Consumer. Samples taken so far: the stream position of the next sample read.
  std::uint64_t ReadPosition() const { return ReadPosition_.load(std::memory_order_relaxed); }

  // Consumer. Counts samples it took but had to throw away because of a gap.
  void CountDiscarded(std::uint64_t count);

  // Any thread. Running totals.
  std::uint64_t LostSamples() const { return LostSamples_.load(std::memory_order_relaxed); }
  std::uint64_t UnknownLosses() const { return UnknownLosses_.load(std::memory_order_relaxed); }

 private:
  // Publishes the pending gap at the write position; false when the mark queue is full.
  bool PublishGap();
  // Samples from the read position to the gap `skip` marks after the next unread one.
  std::size_t GapDistance(std::uint64_t readPosition, std::uint64_t skip) const;
  // Copies `count` frames between the ring (from frame `position`) and `outside`.
  void CopyIn(const std::int16_t* outside, std::uint64_t position, std::size_t count);
  void CopyOut(std::int16_t* outside, std::uint64_t position, std::size_t count) const;

  static constexpr std::size_t cGapMarks = 64;  // gaps the consumer has not reached yet

  std::size_t Channels_;
  std::vector<std::int16_t> Samples_;  // a power of two of frames
  std::size_t Mask_ = 0;               // of frame positions
  // Stream positions (samples ever written / read); Write <= Read + capacity.
  std::atomic<std::uint64_t> WritePosition_{0};
  std::atomic<std::uint64_t> ReadPosition_{0};
  // Stream positions at which a gap lies before the sample; a ring of cGapMarks entries
  // between GapsRead_ and GapsWritten_, in increasing position order.
  std::array<std::uint64_t, cGapMarks> GapAt_{};
  // Samples lost before each gap's position, the gap's own included (0 for unknown lengths).
  std::array<std::uint64_t, cGapMarks> GapLostBefore_{};
  std::uint64_t WriterLost_ = 0;  // producer only: samples lost so far, none written
  std::uint64_t ReaderLost_ = 0;  // consumer only: the same up to the last gap it passed
  std::atomic<std::uint64_t> GapsWritten_{0};
  std::atomic<std::uint64_t> GapsRead_{0};
  bool GapPending_ = false;  // producer only: a gap waits for the next written sample

  std::atomic<std::uint64_t> LostSamples_{0};
  std::atomic<std::uint64_t> UnknownLosses_{0};

  // The latest capture stamp, read without a lock: the sequence is odd while the producer
  // changes the pair, and a reader that sees it change retries.
  std::atomic<std::uint64_t> StampSequence_{0};
  std::atomic<std::uint64_t> StampWritten_{0};
  std::atomic<std::uint64_t> StampLost_{0};
  std::atomic<std::int64_t> StampTime_{0};  // system clock ticks since its epoch
};

// Tells the user on standard error how much audio a capture lost: the first loss at once, then
// at most once per interval while it runs, and the total at the end. Used by one thread that
// holds no lock, since a stalled standard error may block it.
class TLossReporter {
 public:
  explicit TLossReporter(std::uint32_t sampleRate,
                         std::chrono::steady_clock::duration interval = std::chrono::seconds(5));
  void Poll(const TCaptureBuffer& buffer, std::chrono::steady_clock::time_point now);
  // The total, when anything was lost; once.
  void Finish(const TCaptureBuffer& buffer);

  // "lost 22050 samples (2.00 s)", with ", and 1 overflow of unknown length" when there were.
  static std::string Describe(std::uint64_t samples, std::uint64_t unknown,
                              std::uint32_t sampleRate);

 private:
  std::uint32_t SampleRate_;
  std::chrono::steady_clock::duration Interval_;
  std::chrono::steady_clock::time_point LastReport_{};
  bool Reported_ = false;
  bool Finished_ = false;
  std::uint64_t ReportedSamples_ = 0;
  std::uint64_t ReportedUnknown_ = 0;
};

}  // namespace vork3

namespace vork3 {

// The clock of a live stream, from its own frames: when a frame was captured, and how much audio
// a sound server dropped without saying so. Frames are counted by stream position: every frame
// that arrived, and every frame known to be lost, in order.
//
// Each time the reader has taken in all that had come, the stream trails a steady clock by a lag
// (frames the clock has run that did not arrive yet): the server's latency plus whatever was
// lost. The smallest lag of the last few seconds is the latency alone; a lag above it, when the
// server says how far it has got, is audio lost in the server. Frames are dated at that
// smallest lag behind the clock, so dates never depend on when a backlog was read, and the
// window over which the smallest lag is kept lets the dates follow a device clock that runs a
// little fast or slow.
class TStreamClock {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  // Lags within this of the usual one, or within the spread of the lags seen (a source that
  // sends in bursts, a reader that looks late; up to cSpreadAtMost), are noise, not loss.
  static constexpr std::chrono::milliseconds cTolerance{25};
  static constexpr std::chrono::milliseconds cSpreadAtMost{500};
  static constexpr std::chrono::seconds cWindow{5};

  explicit TStreamClock(std::uint32_t sampleRate) : SampleRate_(sampleRate) {}

  // The stream starts (or starts again) at `now`, at stream position `position`.
  void Start(TTime now, std::uint64_t position);
  // At `now` the reader had taken in everything that had come, up to stream position
  // `position`.
  void CaughtUp(TTime now, std::uint64_t position);
  // Whether a lag has been seen since Start.
  bool Known() const { return HaveCurrent_ || HavePrevious_; }
  // The frames the clock says are missing when the server had got to stream position
  // `position` at `now`, beyond the usual lag; 0 when within the tolerance or unknown.
  std::uint64_t MissingAt(TTime now, std::uint64_t position) const;
  // The most a server that holds `room` frames can have dropped when nobody read from it
  // between `from` and `to`: what came beyond its room. A server that falls behind for a
  // moment (a busy machine) looks to the clock like a loss; it cannot be one within the room.
  std::uint64_t DroppedAtMost(TTime from, TTime to, std::uint64_t room) const;
  // When the frame at stream position `position` was captured (at the usual lag).
  TTime CaptureTime(std::uint64_t position) const;

 private:
  double LagAt(TTime now, std::uint64_t position) const;
  double UsualLag() const;

  std::uint32_t SampleRate_;
  TTime Start_{};
  std::uint64_t StartPosition_ = 0;
  TTime WindowStart_{};
  double CurrentMin_ = 0;  // smallest and largest lag of the window running now
  double CurrentMax_ = 0;
  bool HaveCurrent_ = false;
  double PreviousMin_ = 0;  // of the window before
  double PreviousMax_ = 0;
  bool HavePrevious_ = false;
};

}  // namespace vork3
