#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/PulseLoop.h"

namespace vork3 {

namespace {

// What the server keeps for us while we do not read (a stopped process): as much as the
// capture's own buffer, far more than a pause of a few seconds.
constexpr std::uint32_t cServerBufferSeconds = 30;
// Bytes per fragment the server sends: 1024 frames, about 93 ms, one block of the decoder; a
// stop waits no longer, and fewer fragments wake us less often.
constexpr std::uint32_t cFragmentBytes = 1024 * sizeof(std::int16_t);
// How late after its expected arrival a paced read looks for a packet: scheduling jitter.
constexpr std::chrono::microseconds cPacingMargin{4000};

// How long ReadNow's caller waits, at most, before it looks again for a burst that is late:
// the wait doubles from the pacing margin, so a stream that has stopped costs a few wake-ups a
// second.
constexpr std::chrono::milliseconds cLookAgainAtMost{64};

using TClock = std::chrono::steady_clock;

// A recording stream of the sound server, driven by a main loop of its own that runs on the
// thread that calls it: opening, starting and stopping on the caller's thread, reading there
// too (ReadNow, on the caller's event loop) or on a capture thread (Read), never two at once.
// With no library thread in between, a packet costs the reader one wake-up at most; and a read
// that knows when the server sends (bursts of a steady size at a steady pace) sleeps, or has
// its caller come back, until the burst that completes it is due, so the reader wakes about
// once per block however small the server's packets are. The loop is our own (TPulseLoop): the
// library's writes to a wake-up pipe for every packet read, which was most of the reading
// thread's system calls.
class TPulseAudioSource : public TAudioSource {
 public:
  explicit TPulseAudioSource(std::string sourceName) : SourceName_(std::move(sourceName)) {}
  ~TPulseAudioSource() override { Close(); }

  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    SampleRate_ = sampleRate;
    Loop_ = std::make_unique<TPulseLoop>();
    if (!Loop_->Good() || !Connect()) {
      Close();
      return TAudioOpenResult::NoDevice;
    }
    const pa_sample_spec format{PA_SAMPLE_S16LE, sampleRate, 1};
    Stream_ = pa_stream_new(Context_, "vork3 capture", &format, nullptr);
    if (Stream_ == nullptr) {
      Close();
      return TAudioOpenResult::FormatRefused;
    }
    pa_stream_set_read_callback(
        Stream_,
        [](pa_stream*, std::size_t, void* self) {
          static_cast<TPulseAudioSource*>(self)->Readable_ = true;
        },
        this);
    pa_stream_set_overflow_callback(
        Stream_, [](pa_stream*, void* self) { static_cast<TPulseAudioSource*>(self)->Overflowed_ = true; },
        this);
    pa_buffer_attr attributes{};
    attributes.maxlength = cServerBufferSeconds * sampleRate * sizeof(std::int16_t);
    attributes.fragsize = cFragmentBytes;
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    const char* device = SourceName_.empty() ? nullptr : SourceName_.c_str();
    pa_stream_state_t state = PA_STREAM_FAILED;
    if (pa_stream_connect_record(Stream_, device, &attributes, flags) == 0) {
      while ((state = pa_stream_get_state(Stream_)) == PA_STREAM_CREATING && ContextGood() &&
             Loop_->Iterate(true) >= 0) {
      }
    }
    if (state != PA_STREAM_READY) {
      Close();
      return TAudioOpenResult::NoDevice;
    }
    Pending_.reserve(cServerBufferSeconds * sampleRate);
    return TAudioOpenResult::Ok;
  }

  bool Start() override {
    if (Stream_ == nullptr) return false;
    Aborted_ = false;
    Anchored_ = Woken_ = AtDueTime_ = Looking_ = false;
    LookAgain_ = cPacingMargin;
    Readable_ = true;
    if (pa_stream_is_corked(Stream_) == 1) Wait(pa_stream_cork(Stream_, 0, nullptr, nullptr));
    return StreamGood();
  }

  // Fills all `frames` unless aborted or failed, so that the capture wakes once per block
  // whatever size of packets the server sends.
  TAudioRead Read(std::int16_t* samples, std::size_t frames) override {
    return Take(samples, frames, nullptr);
  }

  bool CanReadNow() const override { return true; }

  // The same pace without a wait: where Read would sleep until a burst is due, this returns
  // with that time; where Read would wait for a late burst, it returns to look again soon.
  TAudioRead ReadNow(std::int16_t* samples, std::size_t frames,
                     TClock::time_point& callAgain) override {
    return Take(samples, frames, &callAgain);
  }

  // Read (no `callAgain`) and ReadNow. Read paces once per call; ReadNow once per wake-up of
  // the caller, since a block may take it several calls.
  TAudioRead Take(std::int16_t* samples, std::size_t frames, TClock::time_point* callAgain) {
    TAudioRead result;
    result.LostFrames = std::exchange(LostPending_, 0);
    bool paced = false;
    // A call at a burst's due time that finds the block still short finds the burst late.
    const bool atDueTime = callAgain != nullptr && std::exchange(AtDueTime_, false);
    for (;;) {
      if (!PendingEmpty()) {
        result.Frames += TakePending(samples + result.Frames, frames - result.Frames);
        if (result.Frames == frames) break;
        continue;
      }
      if (Aborted_.load()) break;
      // Every call into the library asks the kernel for the process id (to detect a fork), so
      // a fragment costs just the peek and the drop: the stream is peeked only when the library
      // has said that data came, and its state is looked at only before a wait (a stream that
      // has failed fails its peeks).
      const void* data = nullptr;
      std::size_t bytes = 0;
      int peeked = 0;
      if (Readable_) peeked = pa_stream_peek(Stream_, &data, &bytes);
      if (peeked == 0 && bytes > 0) {
        const std::size_t count = bytes / sizeof(std::int16_t);
        if (data == nullptr) {
          // A hole in the stream belongs before the samples after it: with samples already
          // read, it goes with the next read.
          (result.Frames > 0 ? LostPending_ : result.LostFrames) += count;
          pa_stream_drop(Stream_);
          if (result.Frames > 0) break;
          continue;
        }
        const auto* first = static_cast<const std::int16_t*>(data);
        Pending_.assign(first, first + count);
        PendingStart_ = 0;
        FramesSinceWake_ += count;
        pa_stream_drop(Stream_);
        continue;
      }
      Readable_ = false;
      // Take in what the server has sent since; then, with nothing new, wait for it.
      const int dispatched = peeked == 0 ? Loop_->Iterate(false) : 0;
      if (dispatched > 0) {
        if (std::exchange(Looking_, false)) {
          LookAgain_ = cPacingMargin;
          MarkArrival();
        }
        continue;
      }
      if (dispatched < 0 || !StreamGood()) {
        // What was read before the failure goes first; the next read reports it.
        result.Failed = result.Frames == 0;
        break;
      }
      if (std::exchange(Woken_, false)) {
        // All that came with the last wait has been taken in: what the server sends at once.
        BurstFrames_ = std::min(FramesSinceWake_, frames);
      }
      if (callAgain != nullptr) {
        // No new data: look again when the burst that completes the block is due, or soon
        // when it is late or the pace is not known yet.
        if (atDueTime) Anchored_ = false;
        if (const auto due = DueTime(frames - result.Frames)) {
          *callAgain = *due + cPacingMargin;
          Anchor_ = *due;
          AtDueTime_ = true;
        } else {
          *callAgain = TClock::now() + LookAgain_;
          LookAgain_ = std::min<TClock::duration>(2 * LookAgain_, cLookAgainAtMost);
          Looking_ = true;
        }
        break;
      }
      if (!paced) {
        paced = true;
        if (PaceUntilDue(frames - result.Frames)) continue;
      }
      if (Loop_->Iterate(true) > 0) MarkArrival();
    }
    result.QueuedFrames = PendingFrames() + QueuedInStream();
    result.Overflowed = std::exchange(Overflowed_, false);
    return result;
  }

  void Abort() override {
    {
      const std::lock_guard<std::mutex> lock(PaceMutex_);
      Aborted_ = true;
    }
    PaceWake_.notify_all();
    if (Loop_ != nullptr) Loop_->Wakeup();
  }

  void Stop() override {
    if (Stream_ != nullptr && StreamGood()) Wait(pa_stream_cork(Stream_, 1, nullptr, nullptr));
  }

  void Close() override {
    if (Stream_ != nullptr) {
      pa_stream_disconnect(Stream_);
      pa_stream_unref(Stream_);
      Stream_ = nullptr;
    }
    if (Context_ != nullptr) {
      pa_context_disconnect(Context_);
      pa_context_unref(Context_);
      Context_ = nullptr;
    }
    Loop_.reset();
  }

 private:
  bool Connect() {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "vork3");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    Context_ = pa_context_new_with_proplist(Loop_->Api(), "vork3", properties);
    pa_proplist_free(properties);
    if (Context_ == nullptr ||
        pa_context_connect(Context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return false;
    }
    pa_context_state_t state;
    while ((state = pa_context_get_state(Context_)) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(state) && Loop_->Iterate(true) >= 0) {
    }
    return state == PA_CONTEXT_READY;
  }

  bool ContextGood() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(Context_)); }
  bool StreamGood() const {
    return ContextGood() && PA_STREAM_IS_GOOD(pa_stream_get_state(Stream_));
  }

  // Runs the loop until the operation has finished or the connection has failed.
  void Wait(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && ContextGood() &&
           Loop_->Iterate(true) >= 0) {
    }
    pa_operation_unref(operation);
  }

  // Sleeps until the burst that brings the last of `missing` frames is due, counted in whole
  // bursts from the last one that arrived when expected; false when the pace is not known yet
  // or the burst is overdue, so that the caller waits for the server instead.
  bool PaceUntilDue(std::size_t missing) {
    const auto due = DueTime(missing);
    if (!due) return false;
    std::unique_lock<std::mutex> lock(PaceMutex_);
    PaceWake_.wait_until(lock, *due + cPacingMargin, [this] { return Aborted_.load(); });
    Anchor_ = *due;
    return true;
  }

  // When the burst that brings the last of `missing` frames is due; none when the pace is not
  // known yet or that burst is overdue already.
  std::optional<TClock::time_point> DueTime(std::size_t missing) {
    if (!Anchored_ || BurstFrames_ == 0) return std::nullopt;
    const std::size_t bursts = (missing + BurstFrames_ - 1) / BurstFrames_;
    const auto due =
        Anchor_ + DurationOfFrames<TClock::duration>(bursts * BurstFrames_, SampleRate_);
    if (due + cPacingMargin <= TClock::now()) {
      Anchored_ = false;  // behind the server: take what is there and find the pace again
      return std::nullopt;
    }
    return due;
  }

  // Data that had to be waited for (or looked for again) marks the pace of the server anew.
  void MarkArrival() {
    Anchor_ = TClock::now();
    Anchored_ = true;
    Woken_ = true;
    FramesSinceWake_ = 0;
  }

  std::size_t QueuedInStream() const {
    const std::size_t bytes = pa_stream_readable_size(Stream_);
    return bytes == static_cast<std::size_t>(-1) ? 0 : bytes / sizeof(std::int16_t);
  }

  std::size_t PendingFrames() const { return Pending_.size() - PendingStart_; }
  bool PendingEmpty() const { return PendingFrames() == 0; }
  std::size_t TakePending(std::int16_t* samples, std::size_t frames) {
    const std::size_t count = std::min(frames, PendingFrames());
    std::copy_n(Pending_.data() + PendingStart_, count, samples);
    PendingStart_ += count;
    return count;
  }

  std::string SourceName_;
  std::uint32_t SampleRate_ = 0;
  std::unique_ptr<TPulseLoop> Loop_;
  pa_context* Context_ = nullptr;
  pa_stream* Stream_ = nullptr;
  // Set by Abort from another thread; read by the reading thread.
  std::atomic<bool> Aborted_{false};
  std::mutex PaceMutex_;
  std::condition_variable PaceWake_;
  // The reading thread's own.
  bool Overflowed_ = false;
  bool Readable_ = false;  // data may have come since the stream was last found empty
  // The rest of a fragment larger than a read asked for; capacity reserved at opening.
  std::vector<std::int16_t> Pending_;
  std::size_t PendingStart_ = 0;
  std::size_t LostPending_ = 0;  // a hole found after the samples of a read
  // The server's pace: the frames it sends at once (one packet, or a few back to back; at
  // most a read's worth), and when such a burst arrived on time.
  std::size_t BurstFrames_ = 0;
  std::size_t FramesSinceWake_ = 0;  // taken in since the last wait for the server
  bool Woken_ = false;               // that wait's burst may not all be taken in yet
  TClock::time_point Anchor_;
  bool Anchored_ = false;
  // ReadNow's: the caller comes back at a burst's due time; the caller comes back to look for
  // a burst that was late or whose pace is unknown, after LookAgain_.
  bool AtDueTime_ = false;
  bool Looking_ = false;
  TClock::duration LookAgain_ = cPacingMargin;
};

}  // namespace

std::unique_ptr<TAudioSource> MakePulseAudioSource(const std::string& sourceName) {
  return std::make_unique<TPulseAudioSource>(sourceName);
}

}  // namespace vork3
