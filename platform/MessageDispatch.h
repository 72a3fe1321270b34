#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/Messages.h"

class QEvent;
class QObject;

// How posted messages travel: as events through Qt's queue of posted events, to a table of
// handlers by message number.
namespace vork3 {

class TMessageHandlers {
 public:
  // Replaces the handler of that number, if there is one.
  void Set(std::uint32_t message, std::function<void(TMessage&)> handler);
  // Runs the message's handler; a message without one is dropped.
  void Dispatch(TMessage& message);

 private:
  std::vector<std::pair<std::uint32_t, std::function<void(TMessage&)>>> Handlers_;
};

// Thread-safe: the receiver gets the message as an event on its own thread.
void PostMessageEvent(QObject* receiver, const TMessage& message);
// The message an event carries; nullptr for any other event.
TMessage* MessageOfEvent(QEvent* event);

}  // namespace vork3
