#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/CaptureBuffer.h"
#include "audio/ReadPacing.h"
#include "audio/pulse/PulseStream.h"

namespace vork3 {

namespace {

// What the server keeps for us by default while we do not read (a stopped process): as much
// as the capture's own buffer, far more than a pause of a few seconds.
constexpr auto cServerBufferSeconds =
    static_cast<std::uint32_t>(cSoundServerBufferDefault.count() / 1000);
// Bytes per fragment the server sends: 1024 frames, about 93 ms, one block of the decoder; a
// stop waits no longer, and fewer fragments wake us less often.
constexpr std::uint32_t cFragmentBytes = 1024 * sizeof(std::int16_t);
// How late after its expected arrival a paced read looks for a packet: scheduling jitter.
constexpr std::chrono::microseconds cPacingMargin{4000};

// How long ReadNow's caller waits, at most, before it looks again for a burst that is late:
// the wait doubles from the pacing margin, so a stream that has stopped costs a few wake-ups a
// second.
constexpr std::chrono::milliseconds cLookAgainAtMost{64};

// How long stopping waits for the server to confirm: the program is usually ending.
constexpr std::chrono::seconds cStopWait{1};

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
  explicit TPulseAudioSource(std::string sourceName) : Server_(std::move(sourceName)) {}
  ~TPulseAudioSource() override { Close(); }

  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    SampleRate_ = sampleRate;
    Pacer_.SetRate(sampleRate);
    Clock_ = TStreamClock(sampleRate);
    const auto bufferMilliseconds = static_cast<std::uint64_t>(SoundServerBuffer().count());
    pa_buffer_attr attributes{};
    attributes.maxlength =
        static_cast<std::uint32_t>(bufferMilliseconds * sampleRate / 1000 * sizeof(std::int16_t));
    attributes.fragsize = std::min(cFragmentBytes, attributes.maxlength / 4);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    if (const TAudioOpenResult opened = Server_.Open(sampleRate, attributes);
        opened != TAudioOpenResult::Ok) {
      return opened;
    }
    pa_stream* const stream = Server_.Stream();
    // A pause of half what the server keeps may be the start of a loss there: worth asking.
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
      PauseToCheck_ = DurationOfFrames<TClock::duration>(granted->maxlength / sizeof(std::int16_t),
                                                         sampleRate) /
                      2;
      // Caught up, the server may still hold up to a fragment: its room is that much less.
      const std::uint32_t held = std::min(granted->fragsize, granted->maxlength);
      ServerRoom_ = (granted->maxlength - held) / sizeof(std::int16_t);
    }
    Pending_.reserve(std::max<std::size_t>(cServerBufferSeconds * sampleRate,
                                           attributes.maxlength / sizeof(std::int16_t)));
    return TAudioOpenResult::Ok;
  }

  // Does not wait for the server: one that does not answer is found by the reads, which then
  // fail with NoAnswer.
  bool Start() override {
    if (Server_.Stream() == nullptr) return false;
    Pacer_.Resume();
    Pacer_.Forget();
    Woken_ = AtDueTime_ = Looking_ = false;
    LookAgain_ = cPacingMargin;
    Server_.Readable = true;
    Server_.Uncork();
    const TClock::time_point now = TClock::now();
    Clock_.Start(now, Position());
    LastArrival_ = LastCaughtUp_ = AllTakenAt_ = now;
    return Server_.StreamGood();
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
    AdmitCarried(result);
    bool paced = false;
    // A call at a burst's due time that finds the block still short finds the burst late.
    const bool atDueTime = callAgain != nullptr && std::exchange(AtDueTime_, false);
    for (;;) {
      if (CutInPending_ && PendingStart_ == PendingCut_) {
        // Where the server dropped audio without a word: a gap like any other loss.
        CutInPending_ = CutActive_ = false;
        HiddenLost_ += CutLoss_;
        Carry_.Lost(CutLoss_);
        if (!AdmitCarried(result)) break;
        continue;
      }
      if (!PendingEmpty()) {
        result.Frames += TakePending(samples + result.Frames, frames - result.Frames);
        if (result.Frames == frames) break;
        continue;
      }
      if (Pacer_.Aborted()) break;
      const TClock::time_point now = TClock::now();
      if (!QueryOut_ && !CutActive_ && now - LastCaughtUp_ > PauseToCheck_) AskPosition(now);
      // Every call into the library asks the kernel for the process id (to detect a fork), so
      // a fragment costs just the peek and the drop: the stream is peeked only when the library
      // has said that data came, and its state is looked at only before a wait (a stream that
      // has failed fails its peeks).
      const void* data = nullptr;
      std::size_t bytes = 0;
      int peeked = 0;
      if (Server_.Readable) peeked = pa_stream_peek(Server_.Stream(), &data, &bytes);
      if (peeked == 0 && bytes > 0) {
        const std::size_t count = bytes / sizeof(std::int16_t);
        LastArrival_ = now;
        if (CutActive_ && !CutInPending_ && CutAt_ < ServerIndex_ + count) {
          CutInPending_ = true;
          PendingCut_ = CutAt_ > ServerIndex_ ? CutAt_ - ServerIndex_ : 0;
        }
        ServerIndex_ += count;
        if (data == nullptr) {
          // A hole in the stream belongs before the samples after it: with samples already
          // read, it goes with the next read. A cut inside it joins it.
          std::size_t lost = count;
          if (CutInPending_) {
            lost += CutLoss_;
            HiddenLost_ += CutLoss_;
            CutInPending_ = CutActive_ = false;
          }
          Carry_.Lost(lost);
          pa_stream_drop(Server_.Stream());
          if (!AdmitCarried(result)) break;
          continue;
        }
        const auto* first = static_cast<const std::int16_t*>(data);
        Pending_.assign(first, first + count);
        PendingStart_ = 0;
        FramesSinceWake_ += count;
        pa_stream_drop(Server_.Stream());
        continue;
      }
      Server_.Readable = false;
      // Take in what the server has sent since; then, with nothing new, wait for it.
      const int dispatched = peeked == 0 ? Server_.Loop().Iterate(false) : 0;
      if (dispatched > 0) {
        if (std::exchange(Looking_, false)) {
          LookAgain_ = cPacingMargin;
          MarkArrival();
        }
        continue;
      }
      if (dispatched < 0 || !Server_.StreamGood()) {
        // What was read before the failure goes first; the next read reports it.
        result.Failed = result.Frames == 0;
        result.Failure = !Server_.ContextGood() || !Server_.Named() ? TAudioFailure::Gone
                                                                    : TAudioFailure::Removed;
        break;
      }
      // All that has come is taken in: the stream's lag now is the server's latency (and any
      // loss not yet found). While the server is asked after a pause, the stream may only seem
      // taken in, between two parts of the backlog.
      LastCaughtUp_ = AllTakenAt_ = now;
      if (!CutActive_ && !QueryOut_) Clock_.CaughtUp(now, Position());
      if (now - LastArrival_ >= cSoundServerTimeout) {
        result.Failed = result.Frames == 0;
        result.Failure = TAudioFailure::NoAnswer;
        break;
      }
      if (std::exchange(Woken_, false)) {
        // All that came with the last wait has been taken in: what the server sends at once.
        Pacer_.SetBurst(std::min(FramesSinceWake_, frames));
      }
      if (callAgain != nullptr) {
        // No new data: look again when the burst that completes the block is due, or soon
        // when it is late or the pace is not known yet.
        if (atDueTime) Pacer_.Forget();
        if (const auto due = Pacer_.Due(frames - result.Frames, TClock::now())) {
          *callAgain = *due + cPacingMargin;
          Pacer_.Anchor(*due);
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
      if (Server_.Loop().Iterate(true, LastArrival_ + cSoundServerTimeout) > 0) MarkArrival();
    }
    result.QueuedFrames = PendingFrames() + QueuedInStream();
    result.Overflowed = std::exchange(Server_.Overflowed, false);
    result.Moved = std::exchange(Server_.Moved, false);
    if (result.Frames > 0 && Clock_.Known())
      result.Captured = Clock_.CaptureTime(DeliveredPosition_ - 1);
    return result;
  }

  void Abort() override {
    Pacer_.Abort();
    Server_.Wakeup();
  }

  void Stop() override { Server_.Cork(cStopWait); }

  void Close() override { Server_.Close(); }

 private:
  // Stream position of everything that has come: frames delivered or waiting, and every
  // frame known to be lost before them.
  std::uint64_t Position() const {
    return DeliveredPosition_ + Carry_.Frames() + PendingFrames() + (CutInPending_ ? CutLoss_ : 0);
  }

  // After a long pause in reading, asks how far the server has got: what it has taken in and
  // not yet sent is all still coming, and what the clock says beyond it was dropped. The
  // server stops taking in when its buffer is full, so the drop lies right after that point.
  void AskPosition(TClock::time_point now) {
    pa_operation* operation = pa_stream_update_timing_info(
        Server_.Stream(),
        [](pa_stream*, int success, void* self) {
          static_cast<TPulseAudioSource*>(self)->OnPosition(success != 0);
        },
        this);
    if (operation == nullptr) return;
    pa_operation_unref(operation);
    QueryOut_ = true;
    QueriedAt_ = now;
    UnreadSince_ = AllTakenAt_;
  }

  void OnPosition(bool success) {
    QueryOut_ = false;
    LastCaughtUp_ = TClock::now();  // the next question waits for another long pause
    const pa_timing_info* info = success ? pa_stream_get_timing_info(Server_.Stream()) : nullptr;
    if (info == nullptr || info->write_index_corrupt != 0 || info->write_index < 0) return;
    const auto written = static_cast<std::uint64_t>(info->write_index) / sizeof(std::int16_t);
    // The server cannot have taken in less than it has sent.
    if (written < ServerIndex_) return;
    const std::uint64_t missing =
        std::min(Clock_.MissingAt(QueriedAt_, written + HiddenLost_),
                 Clock_.DroppedAtMost(UnreadSince_, QueriedAt_, ServerRoom_));
    if (missing == 0) return;
    CutActive_ = true;
    CutAt_ = written;
    CutLoss_ = missing;
  }

  // Sleeps until the burst that brings the last of `missing` frames is due, counted in whole
  // bursts from the last one that arrived when expected; false when the pace is not known yet
  // or the burst is overdue, so that the caller waits for the server instead.
  bool PaceUntilDue(std::size_t missing) {
    const auto due = Pacer_.Due(missing, TClock::now());
    if (!due) return false;
    Pacer_.SleepUntil(*due);
    Pacer_.Anchor(*due);
    return true;
  }

  // Hands what losses are carried to `result` unless it holds frames already (false).
  bool AdmitCarried(TAudioRead& result) {
    const std::size_t carried = Carry_.Frames();
    if (!Carry_.Admit(result)) return false;
    DeliveredPosition_ += carried;
    return true;
  }

  // Data that had to be waited for (or looked for again) marks the pace of the server anew.
  void MarkArrival() {
    Pacer_.Anchor(TClock::now());
    Woken_ = true;
    FramesSinceWake_ = 0;
  }

  std::size_t QueuedInStream() const {
    const std::size_t bytes = pa_stream_readable_size(Server_.Stream());
    return bytes == static_cast<std::size_t>(-1) ? 0 : bytes / sizeof(std::int16_t);
  }

  std::size_t PendingFrames() const { return Pending_.size() - PendingStart_; }
  bool PendingEmpty() const { return PendingFrames() == 0; }
  std::size_t TakePending(std::int16_t* samples, std::size_t frames) {
    const std::size_t end = CutInPending_ ? PendingCut_ : Pending_.size();
    const std::size_t count = std::min(frames, end - PendingStart_);
    DeliveredPosition_ += count;
    std::copy_n(Pending_.data() + PendingStart_, count, samples);
    PendingStart_ += count;
    return count;
  }

  TPulseStream Server_;
  std::uint32_t SampleRate_ = 0;
  // The server's pace: the frames it sends at once (one packet, or a few back to back; at
  // most a read's worth), and when such a burst arrived on time. Abort, from another thread,
  // ends its sleeps.
  TReadPacer Pacer_{1, cPacingMargin};
  // The reading thread's own.
  // The rest of a fragment larger than a read asked for; capacity reserved at opening.
  std::vector<std::int16_t> Pending_;
  std::size_t PendingStart_ = 0;
  TLossCarry Carry_;                 // a hole found after the samples of a read
  std::size_t FramesSinceWake_ = 0;  // taken in since the last wait for the server
  bool Woken_ = false;               // that wait's burst may not all be taken in yet
  // ReadNow's: the caller comes back at a burst's due time; the caller comes back to look for
  // a burst that was late or whose pace is unknown, after LookAgain_.
  bool AtDueTime_ = false;
  bool Looking_ = false;
  TClock::duration LookAgain_ = cPacingMargin;
  // The stream's clock and the audio the server drops unannounced (stream positions count
  // every frame that came or is known lost; server indices count what the server sent).
  TStreamClock Clock_{1};
  std::uint64_t ServerIndex_ = 0;        // frames the server has sent us, holes included
  std::uint64_t DeliveredPosition_ = 0;  // stream position after the last frame delivered
  std::uint64_t HiddenLost_ = 0;         // dropped by the server, found so far
  TClock::time_point LastArrival_{};
  TClock::time_point LastCaughtUp_{};
  TClock::duration PauseToCheck_ = std::chrono::seconds(cServerBufferSeconds / 2);
  bool QueryOut_ = false;
  TClock::time_point QueriedAt_{};
  TClock::time_point AllTakenAt_{};   // the last time all that had come was taken in
  TClock::time_point UnreadSince_{};  // the same, when the server was last asked
  std::uint64_t ServerRoom_ = 0;      // frames the server can hold for us beyond a fragment
  // A drop found and not yet reached: CutLoss_ frames are missing at server index CutAt_, which
  // lies PendingCut_ frames into Pending_ once that holds it.
  bool CutActive_ = false;
  bool CutInPending_ = false;
  std::uint64_t CutAt_ = 0;
  std::uint64_t CutLoss_ = 0;
  std::size_t PendingCut_ = 0;
};

}  // namespace

std::unique_ptr<TAudioSource> MakePulseAudioSource(const std::string& sourceName) {
  return std::make_unique<TPulseAudioSource>(sourceName);
}

}  // namespace vork3
