#include "platform/MessageDispatch.h"

#include <QCoreApplication>
#include <QEvent>

namespace vork3 {

namespace {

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
  QCoreApplication::postEvent(receiver, new TMessageEvent(message));
}

TMessage* MessageOfEvent(QEvent* event) {
  if (event->type() != TMessageEvent::Type()) return nullptr;
  return &static_cast<TMessageEvent*>(event)->Message;
}

}  // namespace vork3
