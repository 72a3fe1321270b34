// The main loop the sound server's client library runs on: what it dispatches, when, and what
// it releases, as the library relies on.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/PulseLoop.h"

namespace vork3 {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Each callback appends what happened to one log, so that order can be checked.
struct TLog {
  std::vector<std::string> Entries;
  void Add(std::string entry) { Entries.push_back(std::move(entry)); }
};

// Owns both ends. A test that closes an end itself must set its field to -1, or the destructor
// would close that number again, by then perhaps another file's.
struct TPipe {
  int Read = -1;
  int Write = -1;
  TPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Read = fds[0];
    Write = fds[1];
  }
  ~TPipe() {
    if (Read >= 0) close(Read);
    if (Write >= 0) close(Write);
  }
  void Put() { ASSERT_EQ(write(Write, "x", 1), 1); }
  // Blocks on an empty pipe, so a Put must come first.
  void Take() {
    char c;
    ASSERT_EQ(read(Read, &c, 1), 1);
  }
};

// A named event whose callbacks write to a log.
struct TNamed {
  std::string Name;
  // Not owned. Destroy callbacks write to it too, so it must last until the event is released,
  // which may be as late as the end of the loop.
  TLog* Log;
};

// Joins the names in a fixed order, so that a set of flags compares as one string: input with a
// hang-up gives "inhup".
std::string FlagNames(pa_io_event_flags_t flags) {
  std::string names;
  if (flags & PA_IO_EVENT_INPUT) names += "in";
  if (flags & PA_IO_EVENT_OUTPUT) names += "out";
  if (flags & PA_IO_EVENT_HANGUP) names += "hup";
  if (flags & PA_IO_EVENT_ERROR) names += "err";
  return names;
}

void LogIo(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t flags, void* user) {
  auto* named = static_cast<TNamed*>(user);
  named->Log->Add(named->Name + ":" + FlagNames(flags));
}
void LogIoDestroy(pa_mainloop_api*, pa_io_event*, void* user) {
  auto* named = static_cast<TNamed*>(user);
  named->Log->Add(named->Name + ":destroyed");
}
void LogTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
  auto* named = static_cast<TNamed*>(user);
  named->Log->Add(named->Name + ":time");
}
void LogTimeDestroy(pa_mainloop_api*, pa_time_event*, void* user) {
  auto* named = static_cast<TNamed*>(user);
  named->Log->Add(named->Name + ":destroyed");
}
void LogDefer(pa_mainloop_api*, pa_defer_event*, void* user) {
  auto* named = static_cast<TNamed*>(user);
  named->Log->Add(named->Name + ":defer");
}
void LogDeferDestroy(pa_mainloop_api*, pa_defer_event*, void* user) {
  auto* named = static_cast<TNamed*>(user);
  named->Log->Add(named->Name + ":destroyed");
}

// Adds in whole microseconds before splitting, so that a carry reaches the seconds: 10 s 990000 us
// plus 60 ms gives 11 s 50000 us.
timeval WallClockIn(std::chrono::microseconds from) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const long long at = now.tv_sec * 1000000LL + now.tv_usec + from.count();
  return timeval{static_cast<time_t>(at / 1000000), static_cast<suseconds_t>(at % 1000000)};
}

// The library's own clock, flagged as such in the microseconds.
timeval MonotonicIn(std::chrono::microseconds from) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long at = now.tv_sec * 1000000LL + now.tv_nsec / 1000 + from.count();
  // The microseconds stay under 1000000, which is less than 2^20, so bit 30 is free for the mark
  // and masking it off gives the time back.
  return timeval{static_cast<time_t>(at / 1000000),
                 static_cast<suseconds_t>(at % 1000000) | (suseconds_t{1} << 30)};
}

// The steps share one loop and one pipe, and each starts from the state the one before it left, so
// their order matters.
TEST(PulseLoop, DescriptorEventsReportWhatTheirFlagsAskAndWhatThePipeIs) {
  TLog log;
  TPipe pipe;
  TPulseLoop loop;
  ASSERT_TRUE(loop.Good());
  pa_mainloop_api* api = loop.Api();
  TNamed reader{"r", &log}, writer{"w", &log};
  pa_io_event* input = api->io_new(api, pipe.Read, PA_IO_EVENT_INPUT, LogIo, &reader);
  // Asks for nothing at first: the empty pipe could take a byte at once, yet the writer must stay
  // silent until output is switched on.
  pa_io_event* output = api->io_new(api, pipe.Write, PA_IO_EVENT_NULL, LogIo, &writer);
  api->io_set_destroy(output, LogIoDestroy);

  struct TStep {
    const char* What;
    std::function<void()> Do;
    int Dispatched;
    std::vector<std::string> Logged;
  } steps[] = {
      {"nothing to read, writing not asked", [] {}, 0, {}},
      {"a byte to read", [&] { pipe.Put(); }, 1, {"r:in"}},
      {"input switched off with the byte still there",
       [&] { api->io_enable(input, PA_IO_EVENT_NULL); },
       0,
       {}},
      {"input and output on",
       [&] {
         // The byte put two steps earlier is still unread, so input reports again: readiness is
         // told for as long as it lasts, not once per byte.
         api->io_enable(input, PA_IO_EVENT_INPUT);
         api->io_enable(output, PA_IO_EVENT_OUTPUT);
       },
       2,
       {"r:in", "w:out"}},
      {"the byte taken, output off",
       [&] {
         pipe.Take();
         api->io_enable(output, PA_IO_EVENT_NULL);
       },
       0,
       {}},
      {"the writing end closed: a hang-up, asked for or not",
       [&] {
         // Freed before its descriptor is closed, so the loop does not go on polling a closed
         // number for it. The destroy callback waits for the end of the next iteration, which is
         // why it is logged after the hang-up.
         api->io_free(output);
         close(pipe.Write);
         pipe.Write = -1;
         api->io_enable(input, PA_IO_EVENT_NULL);
       },
       1,
       {"r:hup", "w:destroyed"}},
      {"the reading end closed under its event: an error, so that it is not polled for ever",
       [&] {
         // poll flags a descriptor that is not open as invalid whatever was asked of it, and the
         // event, with its input switched off, must still hear of it.
         close(pipe.Read);
         pipe.Read = -1;
       },
       1,
       {"r:err"}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    // Cleared before the step acts, so that a callback run straight from an API call, outside
    // Iterate, would show up as well.
    log.Entries.clear();
    step.Do();
    const int dispatched = loop.Iterate(false);
    EXPECT_EQ(dispatched, step.Dispatched);
    EXPECT_EQ(log.Entries, step.Logged);
  }
  api->io_free(input);
}

TEST(PulseLoop, TimersFireOnceWhenDueInEitherClockAndMayBeSetAgain) {
  TLog log;
  TPulseLoop loop;
  pa_mainloop_api* api = loop.Api();
  TNamed wall{"wall", &log}, monotonic{"mono", &log}, off{"off", &log}, freed{"freed", &log};

  const auto start = TClock::now();
  // Without a time the timer starts switched off, and time_restart turns it on. The `off` timer
  // below never gets a time and must never fire.
  pa_time_event* wallTimer = api->time_new(api, nullptr, LogTime, &wall);
  // Made first but due last: 60 ms against the 30 ms of the next one, so the firing order has to
  // come from the due times.
  const timeval wallDue = WallClockIn(60ms);
  api->time_restart(wallTimer, &wallDue);
  const timeval monotonicDue = MonotonicIn(30ms);
  api->time_new(api, &monotonicDue, LogTime, &monotonic);
  api->time_new(api, nullptr, LogTime, &off);
  const timeval freedDue = WallClockIn(10ms);
  pa_time_event* freedTimer = api->time_new(api, &freedDue, LogTime, &freed);
  api->time_set_destroy(freedTimer, LogTimeDestroy);
  // Freed before its 10 ms are up, so its timer callback must not run. The destroy callback comes
  // with the next iteration and does not count as a dispatched event.
  api->time_free(freedTimer);

  EXPECT_EQ(loop.Iterate(false), 0);
  EXPECT_EQ(log.Entries, std::vector<std::string>{"freed:destroyed"});
  log.Entries.clear();

  // A blocking iteration sleeps until the first timer that is on, not the freed one.
  EXPECT_EQ(loop.Iterate(true), 1);
  // The bound lies 2 ms under the 30 ms asked for, which leaves room for rounding and for
  // converting between the clocks.
  EXPECT_GE(TClock::now() - start, 28ms);
  EXPECT_EQ(log.Entries, std::vector<std::string>{"mono:time"});
  EXPECT_EQ(loop.Iterate(true), 1);
  EXPECT_GE(TClock::now() - start, 58ms);
  EXPECT_EQ(log.Entries, (std::vector<std::string>{"mono:time", "wall:time"}));

  // Fired timers are off until set again.
  EXPECT_EQ(loop.Iterate(false), 0);
  const timeval again = WallClockIn(0us);
  api->time_restart(wallTimer, &again);
  EXPECT_EQ(loop.Iterate(true), 1);
  EXPECT_EQ(log.Entries.back(), "wall:time");
}

// A timer that sets itself again from its callback, with the time it was given: the time
// comes back in the clock it was set in.
TEST(PulseLoop, ATimerCallbackGetsItsDueTimeBackInItsOwnClock) {
  for (const bool monotonic : {false, true}) {
    SCOPED_TRACE(monotonic ? "monotonic" : "wall clock");
    TPulseLoop loop;
    pa_mainloop_api* api = loop.Api();
    struct TState {
      int Fired = 0;
      timeval Given{};
    } state;
    const timeval due = monotonic ? MonotonicIn(5ms) : WallClockIn(5ms);
    pa_time_event* timer = api->time_new(
        api, &due,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval* given, void* user) {
          auto* s = static_cast<TState*>(user);
          s->Given = *given;
          // Restarts itself on the first two firings only, so it fires three times and is off
          // afterwards.
          if (++s->Fired < 3) {
            timeval next = *given;
            next.tv_usec += 1000;
            a->time_restart(e, &next);
          }
        },
        &state);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(loop.Iterate(true), 1);
    EXPECT_EQ(state.Fired, 3);
    EXPECT_EQ(loop.Iterate(false), 0);
    // Two restarts of 1000 us each make the 2000. The mark is masked off first; left in, it would
    // add 2^30 us, about 1074 s.
    const long long wanted =
        due.tv_sec * 1000000LL + (due.tv_usec & ~(suseconds_t{1} << 30)) + 2000;
    const long long given =
        state.Given.tv_sec * 1000000LL + (state.Given.tv_usec & ~(suseconds_t{1} << 30));
    // The mark must survive the trip: without it, the restart in the callback would take a
    // monotonic time for a wall-clock one.
    EXPECT_EQ((state.Given.tv_usec & (suseconds_t{1} << 30)) != 0, monotonic);
    // A wall-clock time goes through the monotonic clock and back.
    EXPECT_NEAR(static_cast<double>(given), static_cast<double>(wanted), monotonic ? 0 : 2000);
    api->time_free(timer);
  }
}

TEST(PulseLoop, EnabledDeferredEventsRunAloneAndKeepTheLoopFromWaiting) {
  TLog log;
  TPipe pipe;
  TPulseLoop loop;
  pa_mainloop_api* api = loop.Api();
  TNamed first{"a", &log}, second{"b", &log}, reader{"r", &log};
  // On from its creation, with no call to defer_enable.
  pa_defer_event* a = api->defer_new(api, LogDefer, &first);
  pa_defer_event* b = api->defer_new(api, LogDefer, &second);
  api->io_new(api, pipe.Read, PA_IO_EVENT_INPUT, LogIo, &reader);

  // Nothing else is ready before a late timer, and nothing is waited for.
  TNamed late{"late", &log};
  const timeval lateDue = WallClockIn(2s);
  api->time_new(api, &lateDue, LogTime, &late);
  const auto start = TClock::now();
  EXPECT_EQ(loop.Iterate(true), 2);
  // Unlike a timer, a deferred event stays on after it has run, so both run again.
  EXPECT_EQ(loop.Iterate(true), 2);
  EXPECT_LT(TClock::now() - start, 1s);
  EXPECT_EQ(log.Entries, (std::vector<std::string>{"a:defer", "b:defer", "a:defer", "b:defer"}));
  pipe.Put();

  // Only with no deferred event on does the ready descriptor get its turn.
  log.Entries.clear();
  // Leaves b on alone, and b still holds back the pipe, which has had a byte since before this
  // call.
  api->defer_enable(a, 0);
  EXPECT_EQ(loop.Iterate(false), 1);
  api->defer_enable(b, 0);
  // EnabledDeferred_ is an unsigned count. Lowering it for an event already off would wrap it from
  // 0 to a huge number, and the descriptors would never get their turn.
  api->defer_enable(b, 0);  // twice off is still off
  EXPECT_EQ(loop.Iterate(false), 1);
  EXPECT_EQ(log.Entries, (std::vector<std::string>{"b:defer", "r:in"}));

  // A freed deferred event neither runs nor keeps the others waiting.
  log.Entries.clear();
  api->defer_enable(a, 1);
  // Freed while switched on, so the count has to drop here and not only at the release.
  api->defer_free(a);
  EXPECT_EQ(loop.Iterate(false), 1);
  EXPECT_EQ(log.Entries, std::vector<std::string>{"r:in"});
  api->defer_free(b);
}

TEST(PulseLoop, FreedEventsStopAtOnceAndAreReleasedAfterTheDispatch) {
  TLog log;
  TPipe pipe;
  auto loop = std::make_unique<TPulseLoop>();
  pa_mainloop_api* api = loop->Api();
  // The first ready event frees itself and the second; the second must not run, and both are
  // released only when the dispatch is over.
  struct TFreeing {
    TLog* Log;
    // Set once the second event exists. The first must be made before it, so that it is dispatched
    // first.
    pa_io_event* Other = nullptr;
  } freeing{&log};
  TNamed second{"second", &log}, kept{"kept", &log}, deferred{"deferred", &log};
  pa_io_event* first = api->io_new(
      api, pipe.Read, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event* self, int, pa_io_event_flags_t, void* user) {
        auto* f = static_cast<TFreeing*>(user);
        f->Log->Add("first:in");
        a->io_free(self);
        a->io_free(f->Other);
        // Logged after both frees: a destroy callback run from inside io_free would land ahead of
        // this entry and break the expected order.
        f->Log->Add("first:freed both");
      },
      &freeing);
  api->io_set_destroy(first, [](pa_mainloop_api*, pa_io_event*, void* user) {
    static_cast<TFreeing*>(user)->Log->Add("first:destroyed");
  });
  // Watches the same descriptor as the first, so a single byte makes both ready in one iteration.
  freeing.Other = api->io_new(api, pipe.Read, PA_IO_EVENT_INPUT, LogIo, &second);
  api->io_set_destroy(freeing.Other, LogIoDestroy);
  pa_io_event* alive = api->io_new(api, pipe.Write, PA_IO_EVENT_NULL, LogIo, &kept);
  api->io_set_destroy(alive, LogIoDestroy);
  pa_defer_event* defer = api->defer_new(api, LogDefer, &deferred);
  // Switched off so that it does not take the iteration from the descriptors; it is here to be
  // still alive when the loop goes.
  api->defer_enable(defer, 0);
  api->defer_set_destroy(defer, LogDeferDestroy);
  pipe.Put();

  EXPECT_EQ(loop->Iterate(false), 1);
  EXPECT_EQ(log.Entries, (std::vector<std::string>{"first:in", "first:freed both",
                                                   "first:destroyed", "second:destroyed"}));
  // Nobody took the byte, so the 0 shows that the freed events are no longer polled.
  EXPECT_EQ(loop->Iterate(false), 0);

  // What is still alive goes with the loop, with its destroy callback.
  log.Entries.clear();
  // Ended by hand while the log and the named values still exist, since the destroy callbacks use
  // both.
  loop.reset();
  EXPECT_EQ(log.Entries, (std::vector<std::string>{"kept:destroyed", "deferred:destroyed"}));
}

TEST(PulseLoop, WakeupEndsABlockingWaitFromAnotherThreadAndIsNotLost) {
  TPulseLoop loop;
  // Woken before the wait: the next blocking iteration returns at once, and only that one.
  loop.Wakeup();
  // A wake-up is not an event, hence 0. The loop has no events at all, so nothing else could end
  // this wait.
  EXPECT_EQ(loop.Iterate(true), 0);

  const auto start = TClock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    loop.Wakeup();
  });
  EXPECT_EQ(loop.Iterate(true), 0);
  const auto waited = TClock::now() - start;
  waker.join();
  // Had the earlier Wakeup not been used up by the first iteration, this wait would have ended at
  // once and failed the bound.
  EXPECT_GE(waited, 45ms);
}

TEST(PulseLoop, QuitEndsEveryIterationAfterIt) {
  TPulseLoop loop;
  pa_mainloop_api* api = loop.Api();
  api->defer_new(
      api, [](pa_mainloop_api* a, pa_defer_event*, void*) { a->quit(a, 0); }, nullptr);
  // Quit is called from within the dispatch, and that same iteration already returns -1 in place
  // of its count of 1.
  EXPECT_EQ(loop.Iterate(false), -1);
  // The deferred event is still on, yet quit comes first: a blocking iteration neither waits nor
  // reports a dispatch.
  EXPECT_EQ(loop.Iterate(true), -1);
}

}  // namespace
}  // namespace vork3
