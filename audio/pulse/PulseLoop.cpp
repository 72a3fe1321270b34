#include "audio/pulse/PulseLoop.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

// The client library declares its event types and leaves them to each loop to define.
struct pa_io_event {
  vork3::TPulseLoop* Loop;
  int Fd;
  pa_io_event_flags_t Events;
  pa_io_event_cb_t Callback;
  void* UserData;
  pa_io_event_destroy_cb_t Destroy = nullptr;
  bool Dead = false;
};

struct pa_time_event {
  vork3::TPulseLoop* Loop;
  pa_time_event_cb_t Callback;
  void* UserData;
  pa_time_event_destroy_cb_t Destroy = nullptr;
  bool Enabled = false;
  // The library's own clock (monotonic) or the wall clock, as the time was given; kept in
  // monotonic microseconds either way.
  bool RealTimeClock = false;
  std::int64_t DueMicroseconds = 0;
  bool Dead = false;
};

struct pa_defer_event {
  vork3::TPulseLoop* Loop;
  pa_defer_event_cb_t Callback;
  void* UserData;
  pa_defer_event_destroy_cb_t Destroy = nullptr;
  bool Enabled = true;
  bool Dead = false;
};

namespace vork3 {

namespace {

// The flag in `tv_usec` of a time on the library's monotonic clock rather than the wall clock.
// The library sets it only for its own loops, but the loop honours it wherever it comes from.
constexpr suseconds_t cMonotonicFlag = suseconds_t{1} << 30;

std::int64_t Microseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::int64_t MicrosecondsOf(const timeval& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000 + time.tv_usec;
}

timeval TimevalOf(std::int64_t microseconds) {
  timeval time{};
  time.tv_sec = static_cast<time_t>(microseconds / 1000000);
  time.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
  return time;
}

// A time as the library gives it: wall-clock, or its own monotonic clock when flagged.
void SetDue(pa_time_event* event, const timeval* time) {
  event->Enabled = time != nullptr;
  if (time == nullptr) return;
  timeval given = *time;
  event->RealTimeClock = (given.tv_usec & cMonotonicFlag) != 0;
  if (event->RealTimeClock) {
    given.tv_usec &= ~cMonotonicFlag;
    event->DueMicroseconds = MicrosecondsOf(given);
  } else {
    event->DueMicroseconds =
        MicrosecondsOf(given) - Microseconds(CLOCK_REALTIME) + Microseconds(CLOCK_MONOTONIC);
  }
}

// The due time handed to the callback, in the clock it was given in.
timeval GivenDue(const pa_time_event* event) {
  if (event->RealTimeClock) {
    timeval time = TimevalOf(event->DueMicroseconds);
    time.tv_usec |= cMonotonicFlag;
    return time;
  }
  return TimevalOf(event->DueMicroseconds - Microseconds(CLOCK_MONOTONIC) +
                   Microseconds(CLOCK_REALTIME));
}

short PollEvents(pa_io_event_flags_t flags) {
  return static_cast<short>(
      ((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
      ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

pa_io_event_flags_t IoFlags(short revents) {
  // An invalid descriptor is reported as an error: left unreported it would be polled again at
  // once, for ever.
  return static_cast<pa_io_event_flags_t>(
      ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
      ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
      ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
      ((revents & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

// The table of operations the library calls; each reaches its loop through the event or the
// table's user data.
struct TPulseLoopOperations {
  static TPulseLoop& Of(pa_mainloop_api* api) { return *static_cast<TPulseLoop*>(api->userdata); }

  // Freed events stop at once; they are released after the dispatch in progress.
  template <typename TEvent>
  static void Free(TEvent* event) {
    event->Dead = true;
    event->Loop->SomeDead_ = true;
  }
  template <typename TEvent, typename TDestroy>
  static void SetDestroy(TEvent* event, TDestroy destroy) {
    event->Destroy = destroy;
  }

  static pa_io_event* IoNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                            pa_io_event_cb_t callback, void* userData) {
    TPulseLoop& loop = Of(api);
    loop.Io_.push_back(
        std::make_unique<pa_io_event>(pa_io_event{&loop, fd, events, callback, userData}));
    return loop.Io_.back().get();
  }
  static void IoEnable(pa_io_event* event, pa_io_event_flags_t events) { event->Events = events; }

  static pa_time_event* TimeNew(pa_mainloop_api* api, const timeval* time,
                                pa_time_event_cb_t callback, void* userData) {
    TPulseLoop& loop = Of(api);
    loop.Timers_.push_back(
        std::make_unique<pa_time_event>(pa_time_event{&loop, callback, userData}));
    SetDue(loop.Timers_.back().get(), time);
    return loop.Timers_.back().get();
  }
  static void TimeRestart(pa_time_event* event, const timeval* time) {
    if (!event->Dead) SetDue(event, time);
  }
  static void TimeFree(pa_time_event* event) {
    event->Enabled = false;  // no longer counts for the next wait's length
    Free(event);
  }

  static pa_defer_event* DeferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                  void* userData) {
    TPulseLoop& loop = Of(api);
    loop.Deferred_.push_back(
        std::make_unique<pa_defer_event>(pa_defer_event{&loop, callback, userData}));
    ++loop.EnabledDeferred_;
    return loop.Deferred_.back().get();
  }
  static void DeferEnable(pa_defer_event* event, int enable) {
    if (event->Dead || event->Enabled == (enable != 0)) return;
    event->Enabled = enable != 0;
    if (event->Enabled)
      ++event->Loop->EnabledDeferred_;
    else
      --event->Loop->EnabledDeferred_;
  }
  static void DeferFree(pa_defer_event* event) {
    DeferEnable(event, 0);
    Free(event);
  }

  static void Quit(pa_mainloop_api* api, int) { Of(api).Quit_ = true; }
};

TPulseLoop::TPulseLoop() : WakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  using Ops = TPulseLoopOperations;
  Api_.userdata = this;
  Api_.io_new = Ops::IoNew;
  Api_.io_enable = Ops::IoEnable;
  Api_.io_free = Ops::Free<pa_io_event>;
  Api_.io_set_destroy = Ops::SetDestroy<pa_io_event, pa_io_event_destroy_cb_t>;
  Api_.time_new = Ops::TimeNew;
  Api_.time_restart = Ops::TimeRestart;
  Api_.time_free = Ops::TimeFree;
  Api_.time_set_destroy = Ops::SetDestroy<pa_time_event, pa_time_event_destroy_cb_t>;
  Api_.defer_new = Ops::DeferNew;
  Api_.defer_enable = Ops::DeferEnable;
  Api_.defer_free = Ops::DeferFree;
  Api_.defer_set_destroy = Ops::SetDestroy<pa_defer_event, pa_defer_event_destroy_cb_t>;
  Api_.quit = Ops::Quit;
}

TPulseLoop::~TPulseLoop() {
  ReleaseDead(true);
  if (WakeFd_ >= 0) close(WakeFd_);
}

void TPulseLoop::Wakeup() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = write(WakeFd_, &one, sizeof one);
}

long long TPulseLoop::NanosecondsToNextTimer() const {
  bool any = false;
  std::int64_t next = 0;
  for (const auto& timer : Timers_) {
    if (!timer->Enabled) continue;
    if (!any || timer->DueMicroseconds < next) next = timer->DueMicroseconds;
    any = true;
  }
  if (!any) return -1;
  const std::int64_t left = next - Microseconds(CLOCK_MONOTONIC);
  return left > 0 ? left * 1000 : 0;
}

int TPulseLoop::Iterate(bool block) {
  return IterateAtMost(block, -1);
}

int TPulseLoop::Iterate(bool block, std::chrono::steady_clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now())
          .count();
  return IterateAtMost(block, left > 0 ? left : 0);
}

// A negative limit: none.
int TPulseLoop::IterateAtMost(bool block, long long limitNanoseconds) {
  if (Quit_) return -1;
  Polled_.clear();
  PolledEvents_.clear();
  Polled_.push_back(pollfd{WakeFd_, POLLIN, 0});
  PolledEvents_.push_back(nullptr);
  for (const auto& event : Io_) {
    if (event->Dead) continue;
    Polled_.push_back(pollfd{event->Fd, PollEvents(event->Events), 0});
    PolledEvents_.push_back(event.get());
  }
  timespec wait{};
  const timespec* timeout = &wait;
  if (block && EnabledDeferred_ == 0) {
    long long nanoseconds = NanosecondsToNextTimer();
    if (limitNanoseconds >= 0 && (nanoseconds < 0 || nanoseconds > limitNanoseconds))
      nanoseconds = limitNanoseconds;
    if (nanoseconds < 0) {
      timeout = nullptr;
    } else {
      wait.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
      wait.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    }
  }
  if (ppoll(Polled_.data(), Polled_.size(), timeout, nullptr) < 0) {
    if (errno != EINTR) return -1;
    for (pollfd& polled : Polled_)
      polled.revents = 0;
  }
  if (Polled_[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = read(WakeFd_, &count, sizeof count);
  }

  int dispatched = 0;
  if (EnabledDeferred_ > 0) {
    dispatched += DispatchDeferred();
  } else {
    dispatched += DispatchTimers();
    if (!Quit_) dispatched += DispatchDescriptors();
  }
  ReleaseDead(false);
  return Quit_ ? -1 : dispatched;
}

// Events added by a callback wait for the next iteration; the counts are taken first.
int TPulseLoop::DispatchDeferred() {
  int dispatched = 0;
  const std::size_t count = Deferred_.size();
  for (std::size_t i = 0; i < count && !Quit_; ++i) {
    pa_defer_event* event = Deferred_[i].get();
    if (event->Dead || !event->Enabled) continue;
    event->Callback(&Api_, event, event->UserData);
    ++dispatched;
  }
  return dispatched;
}

int TPulseLoop::DispatchTimers() {
  int dispatched = 0;
  const std::int64_t now = Microseconds(CLOCK_MONOTONIC);
  const std::size_t count = Timers_.size();
  for (std::size_t i = 0; i < count && !Quit_; ++i) {
    pa_time_event* event = Timers_[i].get();
    if (event->Dead || !event->Enabled || event->DueMicroseconds > now) continue;
    // A timer fires once; its callback may set it again.
    event->Enabled = false;
    const timeval due = GivenDue(event);
    event->Callback(&Api_, event, &due, event->UserData);
    ++dispatched;
  }
  return dispatched;
}

int TPulseLoop::DispatchDescriptors() {
  int dispatched = 0;
  for (std::size_t i = 1; i < Polled_.size() && !Quit_; ++i) {
    pa_io_event* event = PolledEvents_[i];
    if (Polled_[i].revents == 0 || event->Dead) continue;
    event->Callback(&Api_, event, event->Fd, IoFlags(Polled_[i].revents), event->UserData);
    ++dispatched;
  }
  return dispatched;
}

namespace {
// Releases the dead events of one kind (all of them with `all`), each after it has left the
// list, so that a destroy callback may add or free events.
template <typename TEvent>
void Sweep(pa_mainloop_api* api, std::vector<std::unique_ptr<TEvent>>& events, bool all) {
  for (std::size_t i = 0; i < events.size();) {
    if (!all && !events[i]->Dead) {
      ++i;
      continue;
    }
    std::unique_ptr<TEvent> event = std::move(events[i]);
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
    if (event->Destroy != nullptr) event->Destroy(api, event.get(), event->UserData);
  }
}
}  // namespace

void TPulseLoop::ReleaseDead(bool all) {
  while (SomeDead_ || all) {
    SomeDead_ = false;
    Sweep(&Api_, Io_, all);
    Sweep(&Api_, Timers_, all);
    Sweep(&Api_, Deferred_, all);
    if (all && Io_.empty() && Timers_.empty() && Deferred_.empty()) break;
  }
}

}  // namespace vork3
