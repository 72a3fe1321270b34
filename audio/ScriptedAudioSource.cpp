/*
 * Plays a script to an audio reader: the test's thread queues samples, losses and failures in
 * TScriptedAudio, and the source takes them out in Read or ReadNow. Both sides share the one
 * object, its mutex and its condition variable. Changed_ carries signals both ways: new events
 * wake the reader, and the reader's progress wakes WaitUntilConsumed. The source keeps no state of
 * its own, so counts and queued events outlast it.
 */
#include "audio/ScriptedAudioSource.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vork3 {

class TScriptedSource : public TAudioSource {
 public:
  explicit TScriptedSource(std::shared_ptr<TScriptedAudio> script) : Script_(std::move(script)) {}

  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    std::lock_guard lock(Script_->Mutex_);
    ++Script_->Opens_;
    Script_->SampleRate_ = sampleRate;
    return Script_->OpenResult_;
  }

  std::size_t Channels() const override {
    std::lock_guard lock(Script_->Mutex_);
    return Script_->Channels_;
  }

  bool Start() override {
    std::lock_guard lock(Script_->Mutex_);
    // Cleared here because Abort leaves the flag set, and with it set each Read would return at
    // once even with nothing queued.
    Script_->Aborted_ = false;
    Script_->Started_ = Script_->StartResult_;
    return Script_->StartResult_;
  }

  TAudioRead Read(std::int16_t* samples, std::size_t frames) override {
    std::unique_lock lock(Script_->Mutex_);
    Script_->ReaderThread_ = std::this_thread::get_id();
    Script_->ReaderWaiting_ = true;
    // Wakes WaitUntilConsumed, which needs to see that the reader has come back, before this
    // thread goes to sleep.
    Script_->Changed_.notify_all();
    // After an abort, events still queued are delivered all the same; with none, Deliver returns
    // an empty read that is not marked as failed.
    Script_->Changed_.wait(lock, [&] { return Script_->HasNewsLocked() || Script_->Aborted_; });
    Script_->ReaderWaiting_ = false;
    return Deliver(samples, frames);
  }

  bool CanReadNow() const override {
    std::lock_guard lock(Script_->Mutex_);
    return Script_->ReadsNow_;
  }

  // Looks again a millisecond later when nothing has come.
  TAudioRead ReadNow(std::int16_t* samples, std::size_t frames,
                     std::chrono::steady_clock::time_point& callAgain) override {
    std::lock_guard lock(Script_->Mutex_);
    Script_->ReaderThread_ = std::this_thread::get_id();
    callAgain = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    // The flag stays set after an empty return, so between polls the reader counts as waiting
    // until a call finds something.
    Script_->ReaderWaiting_ = !Script_->HasNewsLocked();
    if (Script_->ReaderWaiting_) {
      Script_->Changed_.notify_all();
      return {};
    }
    return Deliver(samples, frames);
  }

  void Abort() override {
    std::lock_guard lock(Script_->Mutex_);
    Script_->Aborted_ = true;
    Script_->Changed_.notify_all();
  }

  void Stop() override {
    std::lock_guard lock(Script_->Mutex_);
    Script_->Started_ = false;
  }

  void Close() override {
    std::lock_guard lock(Script_->Mutex_);
    ++Script_->Closes_;
  }

 private:
  // With the script's mutex held.
  TAudioRead Deliver(std::int16_t* samples, std::size_t frames) {
    TAudioRead result;
    // Taken and cleared in one step, so a loss is reported once, in the same read as the samples
    // queued at that moment.
    result.LostFrames = std::exchange(Script_->LostPending_, 0);
    result.Overflowed = std::exchange(Script_->OverflowPending_, false);
    const std::size_t channels = Script_->Channels_;
    if (!Script_->Pending_.empty()) {
      // Whole frames only: with 2 channels, 10 samples queued and room for 3 frames, 6 samples go
      // out and 4 stay for the next read.
      result.Frames = std::min(frames, Script_->Pending_.size() / channels);
      const std::size_t count = result.Frames * channels;
      std::copy_n(Script_->Pending_.begin(), count, samples);
      Script_->Pending_.erase(Script_->Pending_.begin(),
                              Script_->Pending_.begin() + static_cast<std::ptrdiff_t>(count));
    } else if (Script_->FailPending_) {
      // Reached only when no samples are queued, so a failure comes after all audio, even audio
      // fed after Fail was called.
      Script_->FailPending_ = false;
      result.Failed = true;
    }
    Script_->Changed_.notify_all();
    return result;
  }

  std::shared_ptr<TScriptedAudio> Script_;
};

void TScriptedAudio::SetOpenResult(TAudioOpenResult result) {
  std::lock_guard lock(Mutex_);
  OpenResult_ = result;
}

void TScriptedAudio::SetStartResult(bool ok) {
  std::lock_guard lock(Mutex_);
  StartResult_ = ok;
}

void TScriptedAudio::Feed(const std::vector<std::int16_t>& samples) {
  std::lock_guard lock(Mutex_);
  Pending_.insert(Pending_.end(), samples.begin(), samples.end());
  Changed_.notify_all();
}

void TScriptedAudio::SetChannels(std::size_t channels) {
  std::lock_guard lock(Mutex_);
  // At least 1, because Deliver divides by it.
  Channels_ = std::max<std::size_t>(channels, 1);
}

void TScriptedAudio::Fail() {
  std::lock_guard lock(Mutex_);
  FailPending_ = true;
  Changed_.notify_all();
}

void TScriptedAudio::Lose(std::size_t frames, bool overflow) {
  std::lock_guard lock(Mutex_);
  LostPending_ += frames;
  OverflowPending_ = OverflowPending_ || overflow;
  Changed_.notify_all();
}

void TScriptedAudio::SetReadsNow(bool readsNow) {
  std::lock_guard lock(Mutex_);
  ReadsNow_ = readsNow;
}

// The predicate is tested under the mutex before the first sleep, so a script already consumed
// returns true at once.
bool TScriptedAudio::WaitUntilConsumed(int timeoutMs) {
  std::unique_lock lock(Mutex_);
  return Changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return ConsumedLocked(); });
}

bool TScriptedAudio::Consumed() const {
  std::lock_guard lock(Mutex_);
  return ConsumedLocked();
}

bool TScriptedAudio::HasNewsLocked() const {
  // This is also what wakes a blocked Read: a new kind of event has to be listed here, or the
  // reader sleeps through it.
  return !Pending_.empty() || FailPending_ || LostPending_ > 0 || OverflowPending_;
}

bool TScriptedAudio::ConsumedLocked() const {
  // Empty queues are not enough: Read clears the flag before it delivers, so only a reader that
  // has come back for more has finished with the last piece.
  return !HasNewsLocked() && ReaderWaiting_;
}

bool TScriptedAudio::LastReadOnThisThread() const {
  std::lock_guard lock(Mutex_);
  // Before the first read the stored id belongs to no thread, so the answer is false.
  return ReaderThread_ == std::this_thread::get_id();
}

int TScriptedAudio::Opens() const {
  std::lock_guard lock(Mutex_);
  return Opens_;
}

int TScriptedAudio::Closes() const {
  std::lock_guard lock(Mutex_);
  return Closes_;
}

bool TScriptedAudio::Started() const {
  std::lock_guard lock(Mutex_);
  return Started_;
}

std::uint32_t TScriptedAudio::SampleRate() const {
  std::lock_guard lock(Mutex_);
  return SampleRate_;
}

std::unique_ptr<TAudioSource> TScriptedAudio::MakeSource(
    const std::shared_ptr<TScriptedAudio>& script) {
  // The source shares ownership of the script, so either side may be dropped first.
  return std::make_unique<TScriptedSource>(script);
}

}  // namespace vork3
