#include "platform/Fonts.h"

#include <algorithm>
#include <cstdlib>

#include <QFontDatabase>

namespace vork3 {

namespace {

bool IsFixedPitchFace(const std::string& name) {
  return name == "Terminal" || name == "Courier" || name == "Courier New" || name == "Fixedsys";
}

}  // namespace

QFont MakeFont(const TFont& font) {
  QFont result;
  if (IsFixedPitchFace(font.Name)) {
    result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setStyleHint(QFont::Monospace);
    result.setFixedPitch(true);
  } else {
    // Windows' bitmap sans faces have no counterpart here; fontconfig picks the sans default.
    result = QFont(QStringLiteral("Sans Serif"));
    result.setStyleHint(QFont::SansSerif);
  }
  result.setPixelSize(std::max(1, std::abs(font.Height)));
  result.setBold(false);
  result.setItalic(false);
  return result;
}

}  // namespace vork3
