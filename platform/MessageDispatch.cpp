#include "platform/MessageDispatch.h"

#include <QCoreApplication>
#include <QEvent>

// The capture thread hands each message to the window's thread through Qt's posted-event
// queue, whose locking ThreadSanitizer cannot see inside the uninstrumented Qt library. Posting
// releases the event and taking it up acquires it, so the handoff is visible to the checker.
#if defined(__SANITIZE_THREAD__)
#define VORK3_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORK3_TSAN 1
#endif
#endif
#ifdef VORK3_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace vork3 {

namespace {

void HandOver([[maybe_unused]] void* event) {
#ifdef VORK3_TSAN
  __tsan_release(event);
#endif
}

void TakeOver([[maybe_unused]] void* event) {
#ifdef VORK3_TSAN
  __tsan_acquire(event);
#endif
}

class TMessageEvent : public QEvent {
 public:
  explicit TMessageEvent(const TMessage& message) : QEvent(Type()), Message(message) {}
  static QEvent::Type Type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  TMessage Message;
};

}  // namespace

void TMessageHandlers::Set(std::uint32_t message, std::function<void(TMessage&)> handler) {
  for (auto& entry : Handlers_) {
    if (entry.first == message) {
      entry.second = std::move(handler);
      return;
    }
  }
  Handlers_.emplace_back(message, std::move(handler));
}

void TMessageHandlers::Dispatch(TMessage& message) {
  for (auto& entry : Handlers_) {
    if (entry.first == message.Msg) {
      entry.second(message);
      return;
    }
  }
}

void PostMessageEvent(QObject* receiver, const TMessage& message) {
  auto* event = new TMessageEvent(message);
  HandOver(event);
  QCoreApplication::postEvent(receiver, event);
}

TMessage* MessageOfEvent(QEvent* event) {
  TakeOver(event);  // before the first read of the event; a no-op for events not posted here
  if (event->type() != TMessageEvent::Type()) return nullptr;
  return &static_cast<TMessageEvent*>(event)->Message;
}

}  // namespace vork3
