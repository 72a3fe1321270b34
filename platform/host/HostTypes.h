#pragma once

#include <cstdint>

#include "platform/Messages.h"

// Integer types and the window handle in the shape the capture code expects of its platform.
// They stop at this folder and the main window unit; the rest of the code uses standard types.
namespace vork3 {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// A window handle is the address of the window's message target.
using HWND = TMessageTarget*;

}  // namespace vork3
