#pragma once

#include <cstdint>

#include "platform/Canvas.h"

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

// The white strip with a green 2 x 2 marker at each of the two tones center -/+ shift/2 (Hz).
void DrawToneMarkers(TCanvas& canvas, std::uint16_t centerFrequency, std::uint16_t frequencyShift);

// Scrolls the waterfall band down by one row over the given width and draws the new row of
// levels at the top of the band, in columns 0..min(width, 1024) - 1.
void DrawWaterfallRow(TCanvas& canvas, int width, const std::uint16_t* levels);

}  // namespace vork3
