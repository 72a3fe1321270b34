/*
 * Carries audio from one writing thread to one reading thread through a lock-free ring, reports
 * what was lost, and estimates from arrival times what a stream is missing. Positions count the
 * frames stored since the beginning and are masked only to find a slot, so write minus read is the
 * unread amount. A loss leaves a pending gap, which the next successful Write publishes as a mark
 * at its first frame; Read stops at marks and tells of them. Each side changes only its own
 * position and publishes it with a release store that the other side acquires.
 */
#include "audio/CaptureBuffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/Report.h"

namespace vork3 {

// The power-of-two capacity lets a mask replace the modulo: 11025 samples/s for 32 s asks for
// 352800 frames and gets 524288. Samples_ is sized from Channels_ and Mask_ from both, so the
// members must be declared in that order.
TCaptureBuffer::TCaptureBuffer(std::size_t minimumSamples, std::size_t channels)
    : Channels_(std::max<std::size_t>(channels, 1)),
      Samples_(std::bit_ceil(std::max<std::size_t>(minimumSamples, 2)) * Channels_),
      Mask_(Samples_.size() / Channels_ - 1) {}

void TCaptureBuffer::CopyIn(const std::int16_t* outside, std::uint64_t position,
                            std::size_t count) {
  const std::size_t start = static_cast<std::size_t>(position & Mask_);
  // The copy splits where the ring ends: with a capacity of 8, position 14 and count 5, two frames
  // go to slots 6 and 7 and three to slots 0 to 2. The count must not exceed the capacity.
  const std::size_t first = std::min(count, Capacity() - start);
  std::copy_n(outside, first * Channels_, Samples_.data() + start * Channels_);
  std::copy_n(outside + first * Channels_, (count - first) * Channels_, Samples_.data());
}

void TCaptureBuffer::CopyOut(std::int16_t* outside, std::uint64_t position,
                             std::size_t count) const {
  const std::size_t start = static_cast<std::size_t>(position & Mask_);
  const std::size_t first = std::min(count, Capacity() - start);
  std::copy_n(Samples_.data() + start * Channels_, first * Channels_, outside);
  std::copy_n(Samples_.data(), (count - first) * Channels_, outside + first * Channels_);
}

bool TCaptureBuffer::PublishGap() {
  const std::uint64_t written = GapsWritten_.load(std::memory_order_relaxed);
  // With all marks in use nothing is overwritten; the gap stays pending and the caller must drop
  // its audio.
  if (written - GapsRead_.load(std::memory_order_acquire) == cGapMarks) return false;
  GapAt_[written % cGapMarks] = WritePosition_.load(std::memory_order_relaxed);
  GapLostBefore_[written % cGapMarks] = WriterLost_;
  // The release store comes after both array entries, so a reader that sees the new count also
  // sees the mark's contents.
  GapsWritten_.store(written + 1, std::memory_order_release);
  GapPending_ = false;
  return true;
}

// Losses before the next stored frame merge into one pending gap. A count of 0 with a known length
// marks a break without raising any loss count. WriterLost_ is the writer's own total, which dates
// frames; LostSamples_ also takes in CountDiscarded.
void TCaptureBuffer::MarkLoss(std::uint64_t count, bool unknownLength) {
  LostSamples_.fetch_add(count, std::memory_order_relaxed);
  WriterLost_ += count;
  if (unknownLength) UnknownLosses_.fetch_add(1, std::memory_order_relaxed);
  GapPending_ = true;
}

void TCaptureBuffer::Write(const std::int16_t* samples, std::size_t count) {
  if (count == 0) return;
  const std::uint64_t write = WritePosition_.load(std::memory_order_relaxed);
  // The acquire pairs with the release at the end of Read, so slots counted as room have already
  // been copied out. With capacity 8, write 20 and read 14, the room is 2.
  const std::uint64_t room = Capacity() - (write - ReadPosition_.load(std::memory_order_acquire));
  // A gap that cannot be marked must not join the audio around it, so that audio is lost too.
  // A mark is published only with samples after it, so no two marks share a position.
  if (room == 0 || (GapPending_ && !PublishGap())) {
    MarkLoss(count, false);
    return;
  }
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, count));
  CopyIn(samples, write, taken);
  WritePosition_.store(write + taken, std::memory_order_release);
  // Of 5 frames with room for 2, the last 3 are lost, and the next stored frame gets the gap mark.
  if (taken < count) MarkLoss(count - taken, false);
}

// A sequence lock over the position and its time. Every access is sequentially consistent
// rather than relaxed with fences: it runs once per read of the device, so the stronger order
// costs nothing that matters, and ThreadSanitizer understands it (it does not model fences).
void TCaptureBuffer::StampCapture(std::chrono::system_clock::time_point time) {
  // The sequence is odd while the fields change, even when they agree, and 0 before the first
  // stamp. Load and store are separate steps, so only one thread may stamp, and it does so after
  // Write, whose end position the time belongs to.
  const std::uint64_t sequence = StampSequence_.load();
  StampSequence_.store(sequence + 1);
  StampWritten_.store(WritePosition_.load());
  StampLost_.store(WriterLost_);
  StampTime_.store(time.time_since_epoch().count());
  StampSequence_.store(sequence + 2);
}

bool TCaptureBuffer::LatestCapture(std::uint64_t& written,
                                   std::chrono::system_clock::time_point& time) const {
  for (;;) {
    const std::uint64_t before = StampSequence_.load();
    if (before == 0) return false;
    if (before % 2 != 0) continue;
    const std::uint64_t position = StampWritten_.load();
    const std::int64_t ticks = StampTime_.load();
    // A changed sequence means the fields may mix two stamps, so they are read again.
    if (StampSequence_.load() != before) continue;
    written = position;
    time = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
    return true;
  }
}

// Must run on the reading side, since ReaderLost_ is its own plain variable, and holds for
// positions in the stretch last read. For position 448 with 200 lost on both sides and a stamp at
// 1000 written, the distance is 648 - 1199 = -551 frames, about 50 ms before the stamp at 11025
// samples/s.
bool TCaptureBuffer::CaptureTimeOf(std::uint64_t position, std::uint32_t sampleRate,
                                   std::chrono::system_clock::time_point& time) const {
  for (;;) {
    const std::uint64_t before = StampSequence_.load();
    if (before == 0) return false;
    if (before % 2 != 0) continue;
    const std::uint64_t written = StampWritten_.load();
    const std::uint64_t lost = StampLost_.load();
    const std::int64_t ticks = StampTime_.load();
    if (StampSequence_.load() != before) continue;
    // Both counted as if nothing had been lost: the stamp dates the sample before `written`.
    const double samples =
        static_cast<double>(position + ReaderLost_) - static_cast<double>(written - 1 + lost);
    time = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::duration<double>(samples / sampleRate));
    return true;
  }
}

void TCaptureBuffer::CountDiscarded(std::uint64_t count) {
  // Raises only the reported total: no gap is marked and WriterLost_ stays, so capture times do
  // not shift.
  LostSamples_.fetch_add(count, std::memory_order_relaxed);
}

std::size_t TCaptureBuffer::GapDistance(std::uint64_t readPosition, std::uint64_t skip) const {
  const std::uint64_t gapsRead = GapsRead_.load(std::memory_order_relaxed) + skip;
  // SIZE_MAX stands for no such mark and so drops out of the callers' minimum.
  if (gapsRead >= GapsWritten_.load(std::memory_order_acquire)) return SIZE_MAX;
  return static_cast<std::size_t>(GapAt_[gapsRead % cGapMarks] - readPosition);
}

std::size_t TCaptureBuffer::Available() const {
  const std::uint64_t read = ReadPosition_.load(std::memory_order_relaxed);
  // The write position first: a mark is published before the samples after it, so every gap
  // among the samples seen is then visible too.
  const std::uint64_t ready = WritePosition_.load(std::memory_order_acquire) - read;
  std::size_t gap = GapDistance(read, 0);
  // A mark at the read position itself does not limit the next Read, which steps over it; the one
  // after does. With read 100, write 160 and marks at 100 and 130, 30 frames are available.
  if (gap == 0) gap = GapDistance(read, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(ready, gap));
}

std::size_t TCaptureBuffer::Read(std::int16_t* samples, std::size_t count, bool& gapBefore) {
  const std::uint64_t read = ReadPosition_.load(std::memory_order_relaxed);
  // As in Available: the write position before the marks.
  const std::uint64_t ready = WritePosition_.load(std::memory_order_acquire) - read;
  std::size_t gap = GapDistance(read, 0);
  // A gap is reported with the samples after it, which may not be visible yet.
  gapBefore = gap == 0 && ready > 0 && count > 0;
  if (gapBefore) {
    // The entry must be read before GapsRead_ advances, because the writer may reuse the slot from
    // then on.
    ReaderLost_ = GapLostBefore_[GapsRead_.load(std::memory_order_relaxed) % cGapMarks];
    GapsRead_.fetch_add(1, std::memory_order_release);
    gap = GapDistance(read, 0);
  }
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>({ready, count, gap}));
  CopyOut(samples, read, taken);
  // Stored after CopyOut, since it hands the slots back to the writer.
  ReadPosition_.store(read + taken, std::memory_order_release);
  return taken;
}

TLossReporter::TLossReporter(std::uint32_t sampleRate, std::chrono::steady_clock::duration interval)
    : SampleRate_(sampleRate), Interval_(interval) {}

std::string TLossReporter::Describe(std::uint64_t samples, std::uint64_t unknown,
                                    std::uint32_t sampleRate) {
  char text[160];
  std::snprintf(text, sizeof text, "lost %llu samples (%.2f s)",
                static_cast<unsigned long long>(samples),
                static_cast<double>(samples) / static_cast<double>(sampleRate));
  std::string result = text;
  if (unknown > 0) {
    std::snprintf(text, sizeof text, ", and %llu overflow%s of unknown length",
                  static_cast<unsigned long long>(unknown), unknown == 1 ? "" : "s");
    result += text;
  }
  return result;
}

void TLossReporter::Poll(const TCaptureBuffer& buffer, std::chrono::steady_clock::time_point now) {
  const std::uint64_t samples = buffer.LostSamples();
  const std::uint64_t unknown = buffer.UnknownLosses();
  if (samples == ReportedSamples_ && unknown == ReportedUnknown_) return;
  // The first loss is told at once; later ones gather until the interval has passed and are then
  // told as one difference.
  if (Reported_ && now - LastReport_ < Interval_) return;
  Report("audio input: " +
         Describe(samples - ReportedSamples_, unknown - ReportedUnknown_, SampleRate_) +
         "; decoding resumes after the gap");
  ReportedSamples_ = samples;
  ReportedUnknown_ = unknown;
  Reported_ = true;
  LastReport_ = now;
}

void TLossReporter::Finish(const TCaptureBuffer& buffer) {
  if (Finished_) return;
  Finished_ = true;
  const std::uint64_t samples = buffer.LostSamples();
  const std::uint64_t unknown = buffer.UnknownLosses();
  if (samples == 0 && unknown == 0) return;
  Report("audio input: " + Describe(samples, unknown, SampleRate_) + " in all");
}

}  // namespace vork3

namespace vork3 {

void TStreamClock::Start(TTime now, std::uint64_t position) {
  Start_ = now;
  StartPosition_ = position;
  WindowStart_ = now;
  HaveCurrent_ = HavePrevious_ = false;
}

// How many frames the stream is behind the clock: 10 s at 11025 samples/s should bring 110250
// frames, so 108000 gives a lag of 2250.
double TStreamClock::LagAt(TTime now, std::uint64_t position) const {
  const double elapsed = std::chrono::duration<double>(now - Start_).count();
  return elapsed * SampleRate_ -
         (static_cast<double>(position) - static_cast<double>(StartPosition_));
}

double TStreamClock::UsualLag() const {
  // The minimum is the usual lag because a late read can only raise it. Without any window the
  // result means nothing, so callers check Known() first.
  if (HaveCurrent_ && HavePrevious_) return std::min(CurrentMin_, PreviousMin_);
  return HaveCurrent_ ? CurrentMin_ : PreviousMin_;
}

void TStreamClock::CaughtUp(TTime now, std::uint64_t position) {
  const double lag = LagAt(now, position);
  // Keeping the current and the previous window lets old extremes expire, so the usual lag can
  // follow a slow drift between the clocks.
  if (now - WindowStart_ >= cWindow && HaveCurrent_) {
    PreviousMin_ = CurrentMin_;
    PreviousMax_ = CurrentMax_;
    HavePrevious_ = true;
    HaveCurrent_ = false;
    WindowStart_ = now;
  }
  if (!HaveCurrent_ || lag < CurrentMin_) CurrentMin_ = lag;
  if (!HaveCurrent_ || lag > CurrentMax_) CurrentMax_ = lag;
  HaveCurrent_ = true;
}

std::uint64_t TStreamClock::MissingAt(TTime now, std::uint64_t position) const {
  if (!Known()) return 0;
  const double usual = UsualLag();
  const double excess = LagAt(now, position) - usual;
  const double largest = HaveCurrent_ && HavePrevious_ ? std::max(CurrentMax_, PreviousMax_)
                         : HaveCurrent_                ? CurrentMax_
                                                       : PreviousMax_;
  // A lag far above the usual one is a backlog being read, not the spread of the source's
  // bursts: allowed for in full, it would hide a loss of that size.
  const double spread =
      std::min(largest - usual, std::chrono::duration<double>(cSpreadAtMost).count() * SampleRate_);
  const double tolerance = std::chrono::duration<double>(cTolerance).count() * SampleRate_ + spread;
  // The tolerance only decides whether something is missing; the whole excess is returned. With a
  // tolerance of 1000, an excess of 1500 gives 1500, not 500.
  return excess > tolerance ? static_cast<std::uint64_t>(std::llround(excess)) : 0;
}

std::uint64_t TStreamClock::DroppedAtMost(TTime from, TTime to, std::uint64_t room) const {
  const double came = std::chrono::duration<double>(to - from).count() * SampleRate_;
  // 60 s at 11025 samples/s bring 661500 frames; with room for 330750, at most 330750 were
  // dropped. Comparing first keeps a negative difference out of the unsigned result.
  return came > static_cast<double>(room) ? static_cast<std::uint64_t>(std::llround(came - room))
                                          : 0;
}

// Inverts LagAt for the usual lag: position 108000 from a start at 0, with a usual lag of 2250,
// falls 10 s after Start_.
TStreamClock::TTime TStreamClock::CaptureTime(std::uint64_t position) const {
  const double frames = static_cast<double>(position) - static_cast<double>(StartPosition_) +
                        (Known() ? UsualLag() : 0.0);
  return Start_ + std::chrono::duration_cast<TTime::duration>(
                      std::chrono::duration<double>(frames / SampleRate_));
}

}  // namespace vork3
