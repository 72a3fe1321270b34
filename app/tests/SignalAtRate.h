#pragma once

// The test frames' signal at any sample rate, for inputs that are not at the decoder's rate.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/FskGenerator.h"

namespace vork3 {

// The frames' FSK signal at any rate, scaled to -1..1: the same stretches the 11025 Hz
// generator uses, with a phase that runs on through every tone change.
inline std::vector<float> SignalAt(int rate, const std::vector<std::string>& frames) {
  std::vector<float> samples;
  double phase = 0.0;
  double time = 0.0;  // in symbol periods
  double end = 0.0;
  for (const testsupport::TStretch& stretch : testsupport::FrameStretches(frames)) {
    end += stretch.Periods;
    const double tone = stretch.Tone == testsupport::TTone::Upper ? testsupport::cUpperTone
                                                                  : testsupport::cLowerTone;
    for (; time < end; time += testsupport::cSymbolRate / rate) {
      samples.push_back(static_cast<float>(0.5 * std::sin(phase)));
      phase += 2.0 * std::numbers::pi * tone / rate;
    }
  }
  samples.resize(samples.size() + static_cast<std::size_t>(rate / 2), 0.0f);
  return samples;
}

}  // namespace vork3
