#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "audio/ReadPacing.h"

namespace vork3 {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// What a read holds after a carried loss meets it: the loss goes before frames, never among them.
TEST(LossCarry, ALossSplitsTheReadItIsFoundIn) {
  struct TCase {
    const char* Name;
    std::size_t Lost;
    bool Overflowed;
    bool Resumed;
    std::size_t FramesInRead;
    bool Admitted;
    std::size_t ReadLost;
    bool ReadOverflowed;
    bool ReadResumed;
  };
  const TCase cases[] = {
      {"nothing carried, empty read", 0, false, false, 0, true, 0, false, false},
      {"nothing carried, frames in the read", 0, false, false, 5, true, 0, false, false},
      {"a hole before any frame", 300, false, false, 0, true, 300, false, false},
      {"a hole after frames ends the read", 300, false, false, 5, false, 0, false, false},
      {"an overflow of unknown length", 0, true, false, 0, true, 0, true, false},
      {"an overflow after frames", 0, true, false, 5, false, 0, false, false},
      {"a break after frames", 0, false, true, 5, false, 0, false, false},
      {"everything at once", 7, true, true, 0, true, 7, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLossCarry carry;
    carry.Lost(c.Lost);
    if (c.Overflowed) carry.Overflowed();
    if (c.Resumed) carry.Resumed();
    TAudioRead read;
    read.Frames = c.FramesInRead;
    EXPECT_EQ(carry.Admit(read), c.Admitted);
    EXPECT_EQ(read.LostFrames, c.ReadLost);
    EXPECT_EQ(read.Overflowed, c.ReadOverflowed);
    EXPECT_EQ(read.Resumed, c.ReadResumed);
    // What a read refused waits for the next one, whole; what it took is gone.
    TAudioRead next;
    EXPECT_TRUE(carry.Admit(next));
    EXPECT_EQ(next.LostFrames + read.LostFrames, c.Lost);
    EXPECT_EQ(next.Overflowed || read.Overflowed, c.Overflowed);
    EXPECT_EQ(next.Resumed || read.Resumed, c.Resumed);
    EXPECT_FALSE(carry.Any());
  }
}

TEST(LossCarry, LossesFoundBeforeTheNextReadAddUp) {
  TLossCarry carry;
  carry.Lost(100);
  TAudioRead full;
  full.Frames = 10;
  EXPECT_FALSE(carry.Admit(full));
  carry.Lost(20);
  EXPECT_EQ(carry.Frames(), 120u);
  TAudioRead next;
  EXPECT_TRUE(carry.Admit(next));
  EXPECT_EQ(next.LostFrames, 120u);
}

// Losses of a steady size, as when a flood drops one datagram after another: their total at
// the decoder's rate is the exact total, rounded down, however many losses it is split into.
TEST(LostFrameScale, ManyLossesAddUpToTheirExactTotal) {
  struct TCase {
    const char* Name;
    std::uint32_t InputRate;
    std::uint32_t OutputRate;
    std::uint64_t FramesPerLoss;
    int Losses;
    std::uint64_t Total;
  };
  const TCase cases[] = {
      {"one datagram at 48 kHz", 48000, 11025, 512, 1, 117},
      {"ten datagrams at 48 kHz", 48000, 11025, 512, 10, 1176},
      {"a flood of datagrams at 48 kHz", 48000, 11025, 512, 100000, 11760000},
      {"a third of a frame each", 33075, 11025, 1, 5, 1},
      {"at the decoder's rate", 11025, 11025, 441, 7, 3087},
      {"an exact quarter", 44100, 11025, 1024, 3, 768},
      {"from a slower rate", 8000, 11025, 160, 3, 661},
      {"no frames lost", 48000, 11025, 0, 4, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLostFrameScale scale(c.InputRate, c.OutputRate);
    std::uint64_t total = 0;
    for (int loss = 0; loss < c.Losses; ++loss)
      total += scale.Lost(c.FramesPerLoss);
    EXPECT_EQ(total, c.Total);
  }
}

TEST(LostFrameScale, ALossOfManyFramesAtOnceCountsAsTheSameLossInPieces) {
  TLostFrameScale once(48000, 11025);
  TLostFrameScale inPieces(48000, 11025);
  std::uint64_t pieces = 0;
  for (int datagram = 0; datagram < 37; ++datagram)
    pieces += inPieces.Lost(512);
  EXPECT_EQ(once.Lost(37 * 512), pieces);
  // What either carries goes on into the next loss alike.
  EXPECT_EQ(once.Lost(512), inPieces.Lost(512));
}

// At 1000 frames/s a frame lasts a millisecond, so the due times read as plain milliseconds.
TEST(ReadPacer, TheRestOfABlockIsDueWithTheBurstThatBringsItsLastFrame) {
  struct TCase {
    const char* Name;
    std::size_t Burst;
    bool Anchored;
    TClock::duration AnchorBeforeNow;
    std::size_t Missing;
    std::optional<TClock::duration> DueAfterAnchor;
  };
  const TCase cases[] = {
      {"pace unknown", 0, true, 0ms, 100, std::nullopt},
      {"never anchored", 100, false, 0ms, 100, std::nullopt},
      {"one whole burst", 100, true, 0ms, 100, 100ms},
      {"a part of a burst waits for all of it", 100, true, 0ms, 1, 100ms},
      {"two bursts and a part of a third", 100, true, 0ms, 250, 300ms},
      {"due, within the margin", 100, true, 103ms, 100, 100ms},
      {"overdue by the margin", 100, true, 104ms, 100, std::nullopt},
      {"long overdue", 100, true, 5s, 100, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TReadPacer pacer(1000, 4ms);
    const TClock::time_point now = TClock::now();
    pacer.SetBurst(c.Burst);
    if (c.Anchored) pacer.Anchor(now - c.AnchorBeforeNow);
    const auto due = pacer.Due(c.Missing, now);
    ASSERT_EQ(due.has_value(), c.DueAfterAnchor.has_value());
    if (due) {
      EXPECT_EQ(*due - (now - c.AnchorBeforeNow), *c.DueAfterAnchor);
    }
  }
}

TEST(ReadPacer, AnOverdueBurstForgetsThePaceUntilAnchoredAgain) {
  TReadPacer pacer(1000, 4ms);
  const TClock::time_point now = TClock::now();
  pacer.SetBurst(100);
  pacer.Anchor(now - 1s);
  EXPECT_FALSE(pacer.Due(100, now));
  // Even a later look that the old anchor would have allowed finds no pace.
  EXPECT_FALSE(pacer.Due(2000, now));
  pacer.Anchor(now);
  EXPECT_TRUE(pacer.Due(100, now));
}

TEST(ReadPacer, SleepsAreBoundedAndAbortEndsThemUntilResumed) {
  TReadPacer pacer(1000, 1ms);
  // 10 s of frames, cut to the longest sleep asked for.
  TClock::time_point start = TClock::now();
  EXPECT_TRUE(pacer.SleepForFrames(10000, 20ms));
  EXPECT_GE(TClock::now() - start, 20ms);
  EXPECT_LT(TClock::now() - start, 5s);

  std::thread aborter([&pacer] {
    std::this_thread::sleep_for(50ms);
    pacer.Abort();
  });
  start = TClock::now();
  EXPECT_FALSE(pacer.SleepUntil(start + 60s));
  aborter.join();
  EXPECT_LT(TClock::now() - start, 30s);
  // Aborted stays aborted: a later sleep returns at once.
  EXPECT_FALSE(pacer.SleepUntil(TClock::now() + 60s));
  pacer.Resume();
  EXPECT_TRUE(pacer.SleepUntil(TClock::now()));
}

}  // namespace
}  // namespace vork3
