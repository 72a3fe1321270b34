#include "app/vork3_p.h"

// The display's two drawing steps: the tone markers, and one waterfall row per block.
namespace vork3 {

void TForm1::DrawToneMarkers() {}

void TForm1::DrawSpectrumLine() {}

}  // namespace vork3
