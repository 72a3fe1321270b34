// The capture buffer, its loss accounting and reporting, and the wave input built on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "audio/CaptureBuffer.h"

namespace vork3 {
namespace {

using namespace std::chrono_literals;

// Sample k of a test stream; wraps every 65536 samples.
std::int16_t StreamSample(std::uint64_t k) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(k));
}

std::vector<std::int16_t> Stream(std::uint64_t first, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = StreamSample(first + i);
  return samples;
}

// Reads everything there is, as (gap before?, samples) pieces.
struct TPiece {
  bool GapBefore;
  std::vector<std::int16_t> Samples;
};
std::vector<TPiece> ReadAll(TCaptureBuffer& buffer, std::size_t chunk) {
  std::vector<TPiece> pieces;
  std::vector<std::int16_t> scratch(chunk);
  for (;;) {
    bool gap = false;
    const std::size_t count = buffer.Read(scratch.data(), chunk, gap);
    if (count == 0 && !gap) return pieces;
    if (gap || pieces.empty()) pieces.push_back({gap, {}});
    pieces.back().Samples.insert(pieces.back().Samples.end(), scratch.begin(),
                                 scratch.begin() + static_cast<std::ptrdiff_t>(count));
  }
}

TEST(CaptureBuffer, HoldsWhatTheConsumerHasNotTakenInOrderAcrossTheWrap) {
  TCaptureBuffer buffer(1000);
  ASSERT_EQ(buffer.Capacity(), 1024u);
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  // Writes and reads of uneven sizes, the buffer close to full at times.
  for (int round = 0; round < 50; ++round) {
    const std::size_t writeSize = 300 + static_cast<std::size_t>(round * 37 % 700);
    const std::size_t room = buffer.Capacity() - static_cast<std::size_t>(written - read);
    const auto samples = Stream(written, std::min(writeSize, room));
    buffer.Write(samples.data(), samples.size());
    written += samples.size();
    EXPECT_EQ(buffer.Available(), written - read);
    for (const TPiece& piece : ReadAll(buffer, 1 + static_cast<std::size_t>(round * 53 % 400))) {
      EXPECT_FALSE(piece.GapBefore);
      EXPECT_EQ(piece.Samples, Stream(read, piece.Samples.size()));
      read += piece.Samples.size();
    }
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(buffer.LostSamples(), 0u);
}

// Several channels: interleaved frames, counted and positioned as frames, never split by the
// wrap, a short read or a gap.
TEST(CaptureBuffer, FramesOfSeveralChannelsStayWholeAcrossTheWrapAndTheGaps) {
  constexpr std::size_t cChannels = 3;
  TCaptureBuffer buffer(1000, cChannels);
  ASSERT_EQ(buffer.Capacity(), 1024u);
  ASSERT_EQ(buffer.Channels(), cChannels);
  std::uint64_t written = 0;  // frames; frame f holds the stream's samples 3f..3f+2
  std::uint64_t read = 0;
  std::vector<std::int16_t> scratch(700 * cChannels);
  for (int round = 0; round < 30; ++round) {
    const std::size_t frames = 200 + static_cast<std::size_t>(round * 37 % 500);
    if (round % 7 == 3) {
      buffer.MarkLoss(50, false);
      written += 50;  // the frames lost keep their place in the stream
    }
    const auto samples = Stream(written * cChannels, frames * cChannels);
    buffer.Write(samples.data(), frames);
    written += frames;
    for (bool first = true;; first = false) {
      bool gap = false;
      const std::size_t count = buffer.Read(scratch.data(), 1 + round * 53 % 700, gap);
      if (count == 0) break;
      if (gap) {
        EXPECT_TRUE(first && round % 7 == 3) << round;
        read += 50;
      }
      EXPECT_TRUE(std::equal(scratch.begin(),
                             scratch.begin() + static_cast<std::ptrdiff_t>(count * cChannels),
                             Stream(read * cChannels, count * cChannels).begin()))
          << round;
      read += count;
    }
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(buffer.LostSamples(), 4u * 50u) << "lost frames";
  // Beyond the room: what fits is kept whole, the rest counted as lost frames.
  const auto flood = Stream(0, 1100 * cChannels);
  buffer.Write(flood.data(), 1100);
  EXPECT_EQ(buffer.Available(), 1024u);
  EXPECT_EQ(buffer.LostSamples(), 4u * 50u + 76u);
}

TEST(CaptureBuffer, AudioBeyondTheRoomIsCountedAndLeavesAGapWhereItWasLost) {
  TCaptureBuffer buffer(1024);
  const auto first = Stream(0, 1000);
  buffer.Write(first.data(), first.size());
  const auto second = Stream(1000, 100);  // 24 fit, 76 do not
  buffer.Write(second.data(), second.size());
  const auto third = Stream(5000, 10);  // no room at all
  buffer.Write(third.data(), third.size());
  EXPECT_EQ(buffer.LostSamples(), 86u);

  std::vector<std::int16_t> samples(2000);
  bool gap = true;
  ASSERT_EQ(buffer.Read(samples.data(), samples.size(), gap), 1024u);
  EXPECT_FALSE(gap);
  samples.resize(1024);
  EXPECT_EQ(samples, Stream(0, 1024));

  const auto resumed = Stream(9000, 50);
  buffer.Write(resumed.data(), resumed.size());
  const auto pieces = ReadAll(buffer, 2000);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].GapBefore);
  EXPECT_EQ(pieces[0].Samples, resumed);
}

TEST(CaptureBuffer, LossesBelowTheBufferAreCountedAndSplitTheStream) {
  TCaptureBuffer buffer(4096);
  const auto a = Stream(0, 300);
  const auto b = Stream(1000, 200);
  const auto c = Stream(2000, 100);
  buffer.Write(a.data(), a.size());
  buffer.MarkLoss(700, false);
  buffer.Write(b.data(), b.size());
  buffer.MarkLoss(0, true);   // an overflow the library only flags
  buffer.MarkLoss(5, false);  // two losses in a row make one gap
  buffer.Write(c.data(), c.size());
  EXPECT_EQ(buffer.LostSamples(), 705u);
  EXPECT_EQ(buffer.UnknownLosses(), 1u);
  EXPECT_EQ(buffer.Available(), 300u) << "samples before the first gap";

  const auto pieces = ReadAll(buffer, 256);  // reads stop at each gap
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_FALSE(pieces[0].GapBefore);
  EXPECT_EQ(pieces[0].Samples, a);
  EXPECT_TRUE(pieces[1].GapBefore);
  EXPECT_EQ(pieces[1].Samples, b);
  EXPECT_TRUE(pieces[2].GapBefore);
  EXPECT_EQ(pieces[2].Samples, c);
}

TEST(CaptureBuffer, MoreGapsThanMarksLoseTheAudioBetweenThemButNeverJoinIt) {
  TCaptureBuffer buffer(1 << 16);
  std::uint64_t expectedLost = 0;
  for (int k = 0; k < 100; ++k) {
    buffer.MarkLoss(1, false);
    const auto piece = Stream(static_cast<std::uint64_t>(k) * 10, 10);
    buffer.Write(piece.data(), piece.size());
    // 64 marks fit; after that the audio behind each further gap is lost with it.
    expectedLost += 1 + (k >= 64 ? 10 : 0);
  }
  EXPECT_EQ(buffer.LostSamples(), expectedLost);
  const auto pieces = ReadAll(buffer, 1000);
  ASSERT_EQ(pieces.size(), 64u);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    EXPECT_TRUE(pieces[k].GapBefore);
    EXPECT_EQ(pieces[k].Samples, Stream(k * 10, 10));
  }
  // Room for marks again: the next loss is marked as usual.
  buffer.MarkLoss(1, false);
  const auto later = Stream(7777, 5);
  buffer.Write(later.data(), later.size());
  const auto after = ReadAll(buffer, 1000);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].GapBefore);
  EXPECT_EQ(after[0].Samples, later);
}

// A producer and a consumer on two threads: between gaps the samples arrive consecutive and
// in order, and the losses counted are exactly the samples that never arrived.
TEST(CaptureBuffer, ProducerAndConsumerThreadsAgreeOnEverySample) {
  TCaptureBuffer buffer(4096);
  constexpr std::uint64_t cTotal = 2'000'000;
  std::atomic<bool> producerDone{false};
  std::thread producer([&buffer, &producerDone] {
    std::mt19937 random(7);
    std::uint64_t next = 0;
    while (next < cTotal) {
      const std::size_t count = std::min<std::uint64_t>(1 + random() % 700, cTotal - next);
      const auto samples = Stream(next, count);
      buffer.Write(samples.data(), count);
      next += count;
      if (random() % 8 == 0) std::this_thread::yield();
    }
    producerDone = true;
  });
  std::vector<std::int16_t> scratch(333);
  std::uint64_t received = 0;
  std::uint64_t gaps = 0;
  std::uint64_t breaks = 0;  // a sample that does not follow the one before it, without a gap
  bool started = false;
  std::uint16_t previous = 0;
  for (;;) {
    const bool finished = producerDone.load();
    bool gap = false;
    const std::size_t count = buffer.Read(scratch.data(), scratch.size(), gap);
    gaps += gap;
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(scratch[i]);
      const bool follows = started ? value == static_cast<std::uint16_t>(previous + 1) : value == 0;
      breaks += !follows && !(gap && i == 0);
      previous = value;
      started = true;
    }
    received += count;
    if (count == 0 && !gap) {
      if (finished) break;
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(breaks, 0u);
  EXPECT_EQ(received + buffer.LostSamples(), cTotal);
  // A gap always stands for lost audio; audio lost at the very end has no sample after it to
  // carry a gap, so a loss without a gap is possible there.
  EXPECT_TRUE(gaps == 0 || buffer.LostSamples() > 0);
}

// The consumer reads a capture stamp whole while the producer keeps writing and stamping: the
// time always belongs to the position it comes with, and positions never go back.
TEST(CaptureBuffer, CaptureStampsAreReadWholeWhileTheProducerStamps) {
  TCaptureBuffer buffer(1 << 12);
  std::uint64_t written = 0;
  std::chrono::system_clock::time_point time{};
  EXPECT_FALSE(buffer.LatestCapture(written, time));
  // A stamp's time in ticks is its position times 1000.
  auto expectedTime = [](std::uint64_t position) {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(static_cast<std::int64_t>(position) * 1000));
  };
  std::atomic<bool> done{false};
  std::thread producer([&] {
    const std::vector<std::int16_t> samples(7, 0);
    bool gap = false;
    std::vector<std::int16_t> sink(7);
    for (std::uint64_t position = 7; position <= 7 * 100000; position += 7) {
      buffer.Write(samples.data(), samples.size());
      buffer.StampCapture(expectedTime(position));
      (void)buffer.Read(sink.data(), sink.size(), gap);  // keep room: a lone thread reads
    }
    done = true;
  });
  std::uint64_t previous = 0;
  int reads = 0;
  // At least one read even when the producer finishes before this thread gets going.
  while (!done.load() || reads == 0) {
    if (!buffer.LatestCapture(written, time)) continue;
    ASSERT_EQ(time, expectedTime(written));
    ASSERT_GE(written, previous);
    previous = written;
    ++reads;
  }
  producer.join();
  ASSERT_TRUE(buffer.LatestCapture(written, time));
  EXPECT_EQ(written, 7u * 100000);
  EXPECT_EQ(time, expectedTime(written));
  EXPECT_GT(reads, 0);
}

// Capture times across gaps: the consumer dates a sample from the latest stamp, which may lie
// beyond gaps the consumer has not reached, by the lengths of the gaps in between.
TEST(CaptureBuffer, CaptureTimesSpanTheGapsBetweenASampleAndTheLatestStamp) {
  constexpr std::uint32_t cRate = 1000;
  TCaptureBuffer buffer(64);
  const std::chrono::system_clock::time_point t0{std::chrono::seconds(1000)};
  const auto at = [&](std::int64_t ms) { return t0 + std::chrono::milliseconds(ms); };
  std::chrono::system_clock::time_point time;
  EXPECT_FALSE(buffer.CaptureTimeOf(0, cRate, time));

  // Samples 0..9 at 0..9 ms, 500 lost, then 10..19 (stream 510..519), 30 lost, then 20..29
  // (stream 550..559), the last of them stamped.
  std::vector<std::int16_t> block = Stream(0, 10);
  buffer.Write(block.data(), 10);
  buffer.MarkLoss(500, false);
  buffer.Write(block.data(), 10);
  buffer.MarkLoss(30, false);
  buffer.Write(block.data(), 10);
  buffer.StampCapture(at(559));

  std::int16_t out[10];
  bool gap = false;
  ASSERT_EQ(buffer.Read(out, 10, gap), 10u);
  ASSERT_TRUE(buffer.CaptureTimeOf(0, cRate, time));
  EXPECT_EQ(time, at(0));
  ASSERT_TRUE(buffer.CaptureTimeOf(9, cRate, time));
  EXPECT_EQ(time, at(9));
  ASSERT_EQ(buffer.Read(out, 10, gap), 10u);
  EXPECT_TRUE(gap);
  ASSERT_TRUE(buffer.CaptureTimeOf(10, cRate, time));
  EXPECT_EQ(time, at(510));
  ASSERT_EQ(buffer.Read(out, 10, gap), 10u);
  EXPECT_TRUE(gap);
  ASSERT_TRUE(buffer.CaptureTimeOf(29, cRate, time));
  EXPECT_EQ(time, at(559));
}

// The stream clock's tests start their clocks at t0 and name times in seconds after it.
const TStreamClock::TTime t0{std::chrono::seconds(50)};
TStreamClock::TTime at(double seconds) {
  return t0 + std::chrono::duration_cast<TStreamClock::TTime::duration>(
                  std::chrono::duration<double>(seconds));
}

// The stream clock's arithmetic, with a fake clock: frames that arrived against the time that
// passed, at the smallest lag of the last window, give the frames the server dropped unannounced.
TEST(StreamClock, CountsAsLostWhatTheClockRanBeyondTheUsualLag) {
  constexpr std::uint32_t cRate = 10000;
  struct TCase {
    const char* What;
    // Caught up at these seconds with this many frames (lag = time * rate - frames).
    std::vector<std::pair<double, std::uint64_t>> CaughtUp;
    double AskedAt;           // the server said at this time...
    std::uint64_t ServerHad;  // ...that it had got this far
    std::uint64_t Missing;    // the frames counted as lost
  };
  const TCase cases[] = {
      {"nothing seen yet: unknown, nothing counted", {}, 10.0, 0, 0},
      {"the server kept up", {{1.0, 9000}, {2.0, 19000}}, 12.0, 119000, 0},
      {"lag within the tolerance (20 ms)", {{1.0, 9000}, {2.0, 19000}}, 12.0, 118800, 0},
      {"3 s dropped", {{1.0, 9000}, {2.0, 19000}}, 12.0, 89000, 30000},
      {"a source that sends in bursts of 60 ms: a lag within them is no loss",
       {{1.0, 9000}, {2.0, 18400}},
       12.0,
       118300,
       0},
      {"a backlog read in parts widens the allowance by 0.5 s at most",
       {{1.0, 9000}, {2.0, 19000}, {2.5, 4000}},
       12.0,
       89000,
       30000},
      {"3 s dropped from a source that sends in bursts",
       {{1.0, 9000}, {2.0, 18400}},
       12.0,
       89000,
       30000},
      {"the smallest lag counts: a late look is no loss",
       {{1.0, 8000}, {1.1, 10000}, {2.0, 17000}},
       12.0,
       119000,
       0},
      {"a lag of two windows ago no longer counts (the device clock runs slow)",
       {{1.0, 9000}, {6.5, 63700}, {12.5, 123700}},
       13.0,
       128600,
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TStreamClock clock(cRate);
    clock.Start(t0, 0);
    for (const auto& [seconds, frames] : c.CaughtUp)
      clock.CaughtUp(at(seconds), frames);
    EXPECT_EQ(clock.MissingAt(at(c.AskedAt), c.ServerHad), c.Missing);
  }
}

// A server that falls behind for a moment looks to the clock like a loss. Within its room it
// cannot be one: a reader stopped for 2.5 s with a server that holds 4 s lost nothing, whatever
// the clock says (a busy machine made exactly that false report).
TEST(StreamClock, NoMoreIsLostThanCameBeyondTheServersRoom) {
  constexpr std::uint32_t cRate = 10000;
  TStreamClock clock(cRate);
  clock.Start(t0, 0);
  clock.CaughtUp(at(1.0), 9000);
  // Unread from 1.0 s, asked at 3.5 s; the server had fallen 0.12 s behind the clock.
  EXPECT_EQ(clock.MissingAt(at(3.5), 32800), 1200u) << "what the clock alone says";
  struct TCase {
    double Unread;       // seconds nobody read
    std::uint64_t Room;  // frames the server holds
    std::uint64_t Most;
  };
  const TCase cases[] = {{2.5, 40000, 0}, {4.0, 40000, 0}, {6.0, 10000, 50000}, {0.0, 0, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Unread);
    EXPECT_EQ(clock.DroppedAtMost(at(1.0), at(1.0 + c.Unread), c.Room), c.Most);
  }
}

TEST(StreamClock, DatesFramesAtTheUsualLagWhenEverTheyWereRead) {
  constexpr std::uint32_t cRate = 10000;
  TStreamClock clock(cRate);
  clock.Start(t0, 100);
  // Before any lag is known a frame is dated by its count alone.
  EXPECT_EQ(clock.CaptureTime(10100), t0 + std::chrono::seconds(1));
  clock.CaughtUp(t0 + std::chrono::seconds(1), 9100);   // 1000 frames behind the clock
  clock.CaughtUp(t0 + std::chrono::seconds(2), 18600);  // further behind: a late look
  EXPECT_EQ(clock.CaptureTime(9100), t0 + std::chrono::seconds(1));
  // A backlog read long after, and frames after a loss counted in their positions.
  EXPECT_EQ(clock.CaptureTime(20100), t0 + std::chrono::milliseconds(2100));
  EXPECT_EQ(clock.CaptureTime(400100), t0 + std::chrono::milliseconds(40100));
}

TEST(LossReporter, DescribesSamplesSecondsAndOverflows) {
  EXPECT_EQ(TLossReporter::Describe(22050, 0, 11025), "lost 22050 samples (2.00 s)");
  EXPECT_EQ(TLossReporter::Describe(3, 1, 11025),
            "lost 3 samples (0.00 s), and 1 overflow of unknown length");
  EXPECT_EQ(TLossReporter::Describe(0, 2, 11025),
            "lost 0 samples (0.00 s), and 2 overflows of unknown length");
}

TEST(LossReporter, ReportsTheFirstLossAtOnceThenAtMostOncePerIntervalAndTheTotalAtTheEnd) {
  TCaptureBuffer buffer(1024);
  TLossReporter reporter(11025, 5s);
  const auto start = std::chrono::steady_clock::now();

  testing::internal::CaptureStderr();
  reporter.Poll(buffer, start);  // nothing lost: nothing said
  buffer.MarkLoss(100, false);
  reporter.Poll(buffer, start + 1s);
  buffer.MarkLoss(200, false);
  reporter.Poll(buffer, start + 2s);  // too soon
  buffer.MarkLoss(0, true);
  reporter.Poll(buffer, start + 7s);
  buffer.MarkLoss(11025, false);
  reporter.Poll(buffer, start + 8s);  // too soon: only the total says it
  reporter.Finish(buffer);
  reporter.Finish(buffer);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "vork3: audio input: lost 100 samples (0.01 s); decoding resumes after the gap\n"
            "vork3: audio input: lost 200 samples (0.02 s), and 1 overflow of unknown length; "
            "decoding resumes after the gap\n"
            "vork3: audio input: lost 11325 samples (1.03 s), and 1 overflow of unknown length "
            "in all\n");

  TLossReporter quiet(11025);
  TCaptureBuffer whole(1024);
  testing::internal::CaptureStderr();
  quiet.Finish(whole);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vork3
