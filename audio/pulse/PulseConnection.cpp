/*
 * Opens a client context on a loop of its own and turns that loop on the calling thread until the
 * context or an operation settles. One deadline, set on connecting, covers the later waits too, so
 * time spent in one leaves less for the next.
 */
#include "audio/pulse/PulseConnection.h"

#include <algorithm>

#include "audio/AudioSource.h"

namespace vork3 {

namespace {
// How often a wait looks at the stop flag.
constexpr std::chrono::milliseconds cStopCheck{100};
}  // namespace

// The context goes first: members, and so the loop whose API it uses, are destroyed after this
// body.
TPulseConnection::~TPulseConnection() {
  if (Context_ != nullptr) {
    pa_context_disconnect(Context_);
    pa_context_unref(Context_);
  }
}

bool TPulseConnection::Connect(const char* streamPurpose) {
  Deadline_ = std::chrono::steady_clock::now() + cSoundServerTimeout;
  Loop_ = std::make_unique<TPulseLoop>();
  if (!Loop_->Good()) return false;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "vork3");
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, streamPurpose);
  Context_ = pa_context_new_with_proplist(Loop_->Api(), "vork3", properties);
  pa_proplist_free(properties);
  if (Context_ == nullptr) return false;
  if (pa_context_connect(Context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  pa_context_state_t state;
  while ((state = pa_context_get_state(Context_)) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(state) && Step()) {
  }
  return state == PA_CONTEXT_READY;
}

bool TPulseConnection::Step() {
  if (AudioStopRequested()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now >= Deadline_) {
    TimedOut_ = true;
    return false;
  }
  // With 30 ms left the loop sleeps at most 30, with more than 100 left at most 100, so a raised
  // stop flag is noticed without any event.
  return Loop_->Iterate(true, std::min(Deadline_, now + cStopCheck)) >= 0;
}

bool TPulseConnection::Good() const {
  return Context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(Context_));
}

bool TPulseConnection::Wait(pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && Good() && Step()) {
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // Cancelling keeps the callback from running later on data the caller may have released.
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

}  // namespace vork3
