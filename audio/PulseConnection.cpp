/*
 * Connect builds a main loop and a context on it, then blocks until the context is ready or has
 * failed. Callbacks run on the loop's own thread, where SignalLoop turns each context state change
 * into a wake-up for a waiting thread. A failed Connect leaves what it made in the fields for the
 * destructor to release.
 */
#include "audio/PulseConnection.h"

namespace vork3 {

namespace {
void SignalLoop(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
}  // namespace

TPulseConnection::~TPulseConnection() {
  // Stopping the thread first keeps callbacks from running during the teardown; the loop is freed
  // last because the context uses its API.
  if (Loop_ != nullptr) pa_threaded_mainloop_stop(Loop_);
  if (Context_ != nullptr) {
    pa_context_disconnect(Context_);
    pa_context_unref(Context_);
  }
  if (Loop_ != nullptr) pa_threaded_mainloop_free(Loop_);
}

bool TPulseConnection::Connect(const char* streamPurpose) {
  Loop_ = pa_threaded_mainloop_new();
  if (Loop_ == nullptr) return false;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "vork3");
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, streamPurpose);
  Context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(Loop_), "vork3", properties);
  pa_proplist_free(properties);
  if (Context_ == nullptr) return false;
  pa_context_set_state_callback(Context_, SignalLoop, Loop_);
  if (pa_context_connect(Context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  // Held from before the thread starts, so no state change falls between the check below and the
  // wait, which releases the lock while it sleeps.
  pa_threaded_mainloop_lock(Loop_);
  if (pa_threaded_mainloop_start(Loop_) < 0) {
    pa_threaded_mainloop_unlock(Loop_);
    return false;
  }
  pa_context_state_t state;
  while ((state = pa_context_get_state(Context_)) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(state)) {
    pa_threaded_mainloop_wait(Loop_);
  }
  pa_threaded_mainloop_unlock(Loop_);
  return state == PA_CONTEXT_READY;
}

bool TPulseConnection::Good() const {
  return Context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(Context_));
}

void TPulseConnection::Wait(pa_operation* operation) {
  if (operation == nullptr) return;
  // Rechecked after each signal; a lost connection ends the wait too, since SignalLoop reports it.
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && Good())
    pa_threaded_mainloop_wait(Loop_);
  pa_operation_unref(operation);
}

}  // namespace vork3
