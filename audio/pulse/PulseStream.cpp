/*
 * Opens, pauses and closes a recording stream on the sound server, turning the client library's
 * callback-driven steps into blocking calls with a deadline. Open makes the loop, Connect brings
 * the context to ready on it, and only then is the stream made and connected. Connect, Open and
 * Wait all turn the loop through WaitStep until the state they watch settles. One deadline, set at
 * the start of Open, covers the connection and the stream together, and an Open that fails runs
 * Close before it returns.
 */
#include "audio/pulse/PulseStream.h"

#include <algorithm>

namespace vork3 {

namespace {

// How often a wait on the server looks at the stop flag.
constexpr std::chrono::milliseconds cStopCheck{100};

}  // namespace

TAudioOpenResult TPulseStream::Open(std::uint32_t sampleRate, const pa_buffer_attr& attributes) {
  Loop_ = std::make_unique<TPulseLoop>();
  const TClock::time_point deadline = TClock::now() + cSoundServerTimeout;
  if (!Loop_->Good()) {
    Close();
    return TAudioOpenResult::NoDevice;
  }
  if (const TAudioOpenResult connected = Connect(deadline); connected != TAudioOpenResult::Ok) {
    Close();
    return connected;
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, sampleRate, 1};
  Stream_ = pa_stream_new(Context_, "vork3 capture", &format, nullptr);
  if (Stream_ == nullptr) {
    Close();
    return TAudioOpenResult::FormatRefused;
  }
  // The callbacks only raise flags, and they run from the loop's dispatch on the thread that
  // iterates it, so the flags need no lock.
  pa_stream_set_read_callback(
      Stream_,
      [](pa_stream*, std::size_t, void* self) {
        static_cast<TPulseStream*>(self)->Readable = true;
      },
      this);
  pa_stream_set_overflow_callback(
      Stream_, [](pa_stream*, void* self) { static_cast<TPulseStream*>(self)->Overflowed = true; },
      this);
  pa_stream_set_moved_callback(
      Stream_, [](pa_stream*, void* self) { static_cast<TPulseStream*>(self)->Moved = true; },
      this);
  // A chosen input is never swapped for another behind the user's back: when it goes, the
  // stream ends. The default input follows the server's default, and a move is told.
  auto flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED;
  if (!SourceName_.empty()) flags |= PA_STREAM_DONT_MOVE;
  const char* device = SourceName_.empty() ? nullptr : SourceName_.c_str();
  // Stays FAILED when the connect call itself is refused, so the check after the loop treats that
  // like a stream that failed later.
  pa_stream_state_t state = PA_STREAM_FAILED;
  if (pa_stream_connect_record(Stream_, device, &attributes,
                               static_cast<pa_stream_flags_t>(flags)) == 0) {
    while ((state = pa_stream_get_state(Stream_)) == PA_STREAM_CREATING && ContextGood()) {
      if (const TAudioOpenResult waited = WaitStep(deadline); waited != TAudioOpenResult::Ok) {
        Close();
        return waited;
      }
    }
  }
  if (state != PA_STREAM_READY) {
    Close();
    return TAudioOpenResult::NoDevice;
  }
  return TAudioOpenResult::Ok;
}

// Takes down the stream, then the context, then the loop: the context was made with the loop's
// Api(), so the loop must go last. The null checks let it run after a partial Open and again from
// the destructor.
void TPulseStream::Close() {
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

void TPulseStream::Uncork() {
  // The call gives a negative value on error, so only a plain 1 sends the request. The unref drops
  // our reference alone; the request goes out as the loop runs.
  if (pa_stream_is_corked(Stream_) == 1) {
    if (pa_operation* operation = pa_stream_cork(Stream_, 0, nullptr, nullptr))
      pa_operation_unref(operation);
  }
}

void TPulseStream::Cork(TClock::duration wait) {
  // Stream_ is tested first because StreamGood asks the context for its state, and after Close
  // there is no context.
  if (Stream_ != nullptr && StreamGood())
    Wait(pa_stream_cork(Stream_, 1, nullptr, nullptr), TClock::now() + wait);
}

void TPulseStream::Wakeup() {
  if (Loop_ != nullptr) Loop_->Wakeup();
}

TAudioOpenResult TPulseStream::Connect(TClock::time_point deadline) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "vork3");
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
  Context_ = pa_context_new_with_proplist(Loop_->Api(), "vork3", properties);
  pa_proplist_free(properties);
  if (Context_ == nullptr ||
      pa_context_connect(Context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return TAudioOpenResult::NoDevice;
  }
  pa_context_state_t state;
  while ((state = pa_context_get_state(Context_)) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(state)) {
    if (const TAudioOpenResult waited = WaitStep(deadline); waited != TAudioOpenResult::Ok)
      return waited;
  }
  return state == PA_CONTEXT_READY ? TAudioOpenResult::Ok : TAudioOpenResult::NoDevice;
}

TAudioOpenResult TPulseStream::WaitStep(TClock::time_point deadline) {
  if (AudioStopRequested()) return TAudioOpenResult::Interrupted;
  const TClock::time_point now = TClock::now();
  if (now >= deadline) return TAudioOpenResult::NoAnswer;
  // With 250 ms left this sleeps at most 100 ms before the stop flag is looked at again; with 40
  // ms left, at most 40.
  if (Loop_->Iterate(true, std::min(deadline, now + cStopCheck)) < 0)
    return TAudioOpenResult::NoDevice;
  return TAudioOpenResult::Ok;
}

void TPulseStream::Wait(pa_operation* operation, TClock::time_point deadline) {
  if (operation == nullptr) return;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && ContextGood() &&
         WaitStep(deadline) == TAudioOpenResult::Ok) {
  }
  // Does nothing to a finished operation. One still running is given up on this side, though the
  // server may carry it out all the same.
  pa_operation_cancel(operation);
  pa_operation_unref(operation);
}

}  // namespace vork3
