#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioSource.h"
#include "platform/PulseConnection.h"

namespace vork3 {

namespace {

// What the server keeps for us while we do not read (a stopped process): as much as the
// capture's own buffer, far more than a pause of a few seconds.
constexpr std::uint32_t cServerBufferSeconds = 30;
// Bytes per fragment the server sends: 1024 frames, about 93 ms, one block of the decoder; a
// stop waits no longer, and fewer fragments wake us less often.
constexpr std::uint32_t cFragmentBytes = 1024 * sizeof(std::int16_t);

void SignalLoop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

class TPulseAudioSource : public TAudioSource {
 public:
  explicit TPulseAudioSource(std::string sourceName) : SourceName_(std::move(sourceName)) {}
  ~TPulseAudioSource() override { Close(); }

  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    Connection_ = std::make_unique<TPulseConnection>();
    if (!Connection_->Connect("production")) {
      Close();
      return TAudioOpenResult::NoDevice;
    }
    pa_threaded_mainloop* loop = Connection_->Loop();
    pa_threaded_mainloop_lock(loop);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, sampleRate, 1};
    Stream_ = pa_stream_new(Connection_->Context(), "vork3 capture", &spec, nullptr);
    if (Stream_ == nullptr) {
      pa_threaded_mainloop_unlock(loop);
      Close();
      return TAudioOpenResult::FormatRefused;
    }
    pa_stream_set_state_callback(
        Stream_, [](pa_stream*, void* self) { SignalLoop(self); }, loop);
    // The reader is woken when what it waits for has arrived, not for every packet.
    pa_stream_set_read_callback(
        Stream_,
        [](pa_stream* stream, std::size_t, void* self) {
          auto* source = static_cast<TPulseAudioSource*>(self);
          if (pa_stream_readable_size(stream) >= source->WantedBytes_) {
            SignalLoop(source->Connection_->Loop());
          }
        },
        this);
    pa_stream_set_overflow_callback(
        Stream_,
        [](pa_stream*, void* self) {
          static_cast<TPulseAudioSource*>(self)->Overflowed_ = true;
          SignalLoop(static_cast<TPulseAudioSource*>(self)->Connection_->Loop());
        },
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
      while ((state = pa_stream_get_state(Stream_)) == PA_STREAM_CREATING && Connection_->Good())
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    if (state != PA_STREAM_READY) {
      Close();
      return TAudioOpenResult::NoDevice;
    }
    Pending_.reserve(cServerBufferSeconds * sampleRate);
    return TAudioOpenResult::Ok;
  }

  bool Start() override {
    if (Stream_ == nullptr) return false;
    pa_threaded_mainloop* loop = Connection_->Loop();
    pa_threaded_mainloop_lock(loop);
    Aborted_ = false;
    if (pa_stream_is_corked(Stream_) == 1) {  // stopped before
      Connection_->Wait(pa_stream_cork(
          Stream_, 0, [](pa_stream*, int, void* self) { SignalLoop(self); }, loop));
    }
    const bool ok = StreamGood();
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }

  // Fills all `frames` unless aborted or failed, so that the capture wakes once per block
  // whatever size of packets the server sends.
  TAudioRead Read(std::int16_t* samples, std::size_t frames) override {
    TAudioRead result;
    pa_threaded_mainloop* loop = Connection_->Loop();
    pa_threaded_mainloop_lock(loop);
    result.LostFrames = std::exchange(LostPending_, 0);
    for (;;) {
      if (!PendingEmpty()) {
        result.Frames += TakePending(samples + result.Frames, frames - result.Frames);
        if (result.Frames == frames) break;
        continue;
      }
      if (Aborted_) break;
      if (!StreamGood()) {
        // What was read before the failure goes first; the next read reports it.
        result.Failed = result.Frames == 0;
        break;
      }
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_readable_size(Stream_) > 0 && pa_stream_peek(Stream_, &data, &bytes) == 0 &&
          bytes > 0) {
        const bool hole = data == nullptr;
        if (hole) {
          // A hole in the stream belongs before the samples after it: with samples already
          // read, it goes with the next read.
          (result.Frames > 0 ? LostPending_ : result.LostFrames) += bytes / sizeof(std::int16_t);
        } else {
          const auto* first = static_cast<const std::int16_t*>(data);
          Pending_.assign(first, first + bytes / sizeof(std::int16_t));
          PendingStart_ = 0;
        }
        pa_stream_drop(Stream_);
        if (hole && result.Frames > 0) break;
        continue;
      }
      WantedBytes_ = (frames - result.Frames) * sizeof(std::int16_t);
      pa_threaded_mainloop_wait(loop);
      WantedBytes_ = 0;
    }
    result.Overflowed = Overflowed_;
    Overflowed_ = false;
    pa_threaded_mainloop_unlock(loop);
    return result;
  }

  void Abort() override {
    if (Connection_ == nullptr) return;
    pa_threaded_mainloop_lock(Connection_->Loop());
    Aborted_ = true;
    pa_threaded_mainloop_signal(Connection_->Loop(), 0);
    pa_threaded_mainloop_unlock(Connection_->Loop());
  }

  void Stop() override {
    if (Stream_ == nullptr) return;
    pa_threaded_mainloop_lock(Connection_->Loop());
    if (StreamGood()) {
      Connection_->Wait(pa_stream_cork(
          Stream_, 1, [](pa_stream*, int, void* self) { SignalLoop(self); }, Connection_->Loop()));
    }
    pa_threaded_mainloop_unlock(Connection_->Loop());
  }

  void Close() override {
    if (Stream_ != nullptr) {
      pa_threaded_mainloop_lock(Connection_->Loop());
      pa_stream_disconnect(Stream_);
      pa_stream_unref(Stream_);
      Stream_ = nullptr;
      pa_threaded_mainloop_unlock(Connection_->Loop());
    }
    Connection_.reset();
  }

 private:
  bool StreamGood() const {
    return Connection_->Good() && PA_STREAM_IS_GOOD(pa_stream_get_state(Stream_));
  }
  bool PendingEmpty() const { return PendingStart_ >= Pending_.size(); }
  std::size_t TakePending(std::int16_t* samples, std::size_t frames) {
    const std::size_t count = std::min(frames, Pending_.size() - PendingStart_);
    std::copy_n(Pending_.data() + PendingStart_, count, samples);
    PendingStart_ += count;
    return count;
  }

  std::string SourceName_;
  std::unique_ptr<TPulseConnection> Connection_;
  pa_stream* Stream_ = nullptr;
  // Guarded by the main loop's lock.
  std::size_t WantedBytes_ = 0;  // what a waiting Read still lacks
  bool Aborted_ = false;
  bool Overflowed_ = false;
  // The rest of a fragment larger than a read asked for; capacity reserved at opening.
  std::vector<std::int16_t> Pending_;
  std::size_t PendingStart_ = 0;
  std::size_t LostPending_ = 0;  // a hole found after the samples of a read
};

// The sound server's default source where a server answers, else PortAudio's default input,
// whose result stands when neither opens. The server's own client library moves a block per
// wake-up; PortAudio reaches the same server through ALSA's plugin in small periods, waking
// the capture several times a block.
class TDefaultSource : public TAudioSource {
 public:
  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    Source_ = MakePulseAudioSource("");
    if (Source_->Open(sampleRate) == TAudioOpenResult::Ok) return TAudioOpenResult::Ok;
    Source_ = MakePortAudioSource();
    return Source_->Open(sampleRate);
  }
  bool Start() override { return Source_ != nullptr && Source_->Start(); }
  TAudioRead Read(std::int16_t* samples, std::size_t frames) override {
    return Source_ != nullptr ? Source_->Read(samples, frames) : TAudioRead{0, true};
  }
  void Abort() override {
    if (Source_ != nullptr) Source_->Abort();
  }
  void Stop() override {
    if (Source_ != nullptr) Source_->Stop();
  }
  void Close() override {
    if (Source_ != nullptr) Source_->Close();
  }

 private:
  std::unique_ptr<TAudioSource> Source_;
};

}  // namespace

std::unique_ptr<TAudioSource> MakePulseAudioSource(const std::string& sourceName) {
  return std::make_unique<TPulseAudioSource>(sourceName);
}

std::unique_ptr<TAudioSource> MakeDefaultAudioSource() {
  return std::make_unique<TDefaultSource>();
}

}  // namespace vork3
