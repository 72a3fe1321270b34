#pragma once

// The one place that sees every demodulator: the one an option chose, started up.

#include <memory>

#include "decoder/Demodulator.h"

namespace vork3 {

// A demodulator of that kind, started up and ready for the first block. With `checkQuality`,
// the standard demodulator's frames take the robust demodulator's second opinion on their
// quality and come out up to half a second later (decoder/robust/QualityCheck.h).
std::unique_ptr<TDemodulator> MakeDemodulator(TDemodulatorKind kind,
                                              TDemodulator::TFrameOutput output,
                                              bool checkQuality = false);

}  // namespace vork3
