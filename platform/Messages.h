#pragma once

#include <cstdint>

// Integer types and window messages in the shape the capture code expects of its platform.
namespace vork3 {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// A window message: its number, two parameters and the handler's result.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// Something messages can be posted to from any thread; they are handled later, one at a
// time, on the thread that owns the target (a form's thread).
class TMessageTarget {
 public:
  virtual ~TMessageTarget() = default;
  // Thread-safe; returns at once.
  virtual void PostMessage(const TMessage& message) = 0;
};

// A window handle is the address of the window's message target.
using HWND = TMessageTarget*;

}  // namespace vork3
