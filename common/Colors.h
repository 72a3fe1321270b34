#pragma once

#include <cstdint>

namespace vork3 {

// Colour as the drawing code writes it: 0x00BBGGRR (red in the low byte). Bits above the
// blue byte are ignored when a colour is drawn.
using TColor = std::uint32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clWhite = 0xFFFFFF;

}  // namespace vork3
