/*
 * Runs the standard decoder behind the demodulator interface; StartUp must precede any block,
 * since it fills the tables.
 */
#include "decoder/Demodulator.h"

#include <utility>

namespace vork3 {

TStandardDemodulator::TStandardDemodulator(TFrameOutput output) : Decoder_(std::move(output)) {
  Decoder_.StartUp();
}

void TStandardDemodulator::DecodeBlock(std::int16_t* history, const std::int16_t* block) {
  RunBlockPipeline(history, block, Decoder_);
}

}  // namespace vork3
