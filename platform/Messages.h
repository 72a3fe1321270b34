#pragma once

#include <cstdint>

namespace vork3 {

// A window message: its number, two parameters and the handler's result.
struct TMessage {
  std::uint32_t Msg = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  std::intptr_t Result = 0;
};

// Something messages can be posted to from any thread; they are handled later, one at a
// time, on the thread that owns the target (a form's thread).
class TMessageTarget {
 public:
  virtual ~TMessageTarget() = default;
  // Thread-safe; returns at once.
  virtual void PostMessage(const TMessage& message) = 0;
};

}  // namespace vork3
