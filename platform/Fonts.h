#pragma once

#include <string>

#include <QFont>

namespace vork3 {

// A font as a form describes it: a face name and a height in pixels (negative: character
// height without internal leading, as a form resource writes it).
struct TFont {
  std::string Name;
  int Height = -11;
};

// The nearest Qt font: "Terminal" and other fixed-pitch faces become the system's
// fixed-pitch font, any other face a sans font; |Height| becomes the pixel size.
QFont MakeFont(const TFont& font);

}  // namespace vork3
