#pragma once

#include <cstdint>

#include "platform/Canvas.h"

// The waterfall strip drawn on a canvas: the marker strip, and per block a scroll of the band
// and one new row.
namespace vork3 {

// The white strip with a green 2 x 2 marker at each of the two tones center -/+ shift/2 (Hz).
void DrawToneMarkers(TCanvas& canvas, std::uint16_t centerFrequency, std::uint16_t frequencyShift);

// Scrolls the waterfall band down by one row over the given width and draws the new row of
// levels at the top of the band, in columns 0..min(width, 1024) - 1.
void DrawWaterfallRow(TCanvas& canvas, int width, const std::uint16_t* levels);

}  // namespace vork3
