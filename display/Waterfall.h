#pragma once

#include <array>
#include <cstdint>

#include "common/Colors.h"

// What the waterfall strip shows, as plain values: its rows, the colours of a spectrum row
// and the columns of the tone markers. Drawing them on a surface is the window's part.
namespace vork3 {

// Rows of the paint box the display draws on.
inline constexpr int cMarkerTop = 1;          // marker strip: rows 1 and 2
inline constexpr int cMarkerBottom = 3;       // exclusive
inline constexpr int cMarkerStripEnd = 2047;  // the strip covers columns 0..2046
inline constexpr int cNewestRow = 4;          // the newest spectrum row
inline constexpr int cScrolledRows = 40;      // rows 4..43 move down to 5..44; row 44 is lost

// The colour of a grey level. Levels above 255 (strong input reaches about 320) are shown
// white rather than spilling into the neighbouring colour channels.
TColor LevelColor(std::uint16_t level);

// The columns of the two tone markers, center -/+ shift/2 (Hz); marker x covers columns x - 1
// and x.
std::array<int, 2> ToneMarkerColumns(std::uint16_t centerFrequency, std::uint16_t frequencyShift);

// The colours of a new waterfall row for a strip `width` pixels wide: row[x] for x in
// 0..min(width, 1024) - 1, the count returned (0 for a width of 0 or less).
int WaterfallRowColors(const std::uint16_t* levels, int width, TColor* row);

}  // namespace vork3
