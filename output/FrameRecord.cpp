/*
 * Writes a frame record as a text line or as a JSON object, whose fields appear in the order they
 * are set. The object is built apart from its dumping, so a caller can add fields before DumpJson
 * puts it on one line.
 */
#include "output/FrameRecord.h"

#include <cmath>
#include <string_view>

namespace vork3 {
namespace {

constexpr double cQualityScale = 1000.0;  // quality in JSON: three decimals

// JSON strings are UTF-8; the library refuses to write anything else.
bool IsValidUtf8(const std::string& text) {
  // The default dump is strict and throws on invalid UTF-8, unlike the replacing one in DumpJson,
  // so a trial dump serves as the check.
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char cDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // A plain char may be signed, and a byte such as 0xe9 would then give a negative index;
    // unsigned, it gives "e9".
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(cDigits[byte >> 4]);
    hex.push_back(cDigits[byte & 0xf]);
  }
  return hex;
}

}  // namespace

// With everything present a line reads "a.wav: ch2: 00:00:01.000 0110 : 7134-6B".
std::string FormatTextLine(const TFrameRecord& record, bool timestamps) {
  std::string text = record.Prefix;
  if (record.Channel != 0) text += "ch" + std::to_string(record.Channel) + ": ";
  if (timestamps) text += record.Time + ' ';
  return text + record.Line;
}

nlohmann::ordered_json JsonObjectOf(const TFrameRecord& record) {
  const TFrameFacts& facts = record.Facts;
  const TLineParts parts = SplitLine(record.Line);
  nlohmann::ordered_json object;
  object["line"] = record.Line;
  object["bits"] = parts.Bits;
  object["code"] = parts.Code;
  object["symbols"] = facts.Symbols;
  object["quality"] =
      std::round(static_cast<double>(facts.Quality) * cQualityScale) / cQualityScale;
  if (facts.Signal) {
    object["level_dbfs"] = RoundFigure(facts.Signal->LevelDbfs);
    object["snr_db"] = RoundFigure(facts.Signal->SnrDb);
    object["offset_hz"] = RoundFigure(facts.Signal->OffsetHz);
  }
  object[record.Source == TTimeSource::Live ? "time" : "position"] = record.Time;
  if (record.Channel != 0) object["channel"] = record.Channel;
  if (record.FileName) {
    object["file"] = *record.FileName;
    // The replaced name no longer identifies the file, so the exact bytes go beside it: "a"
    // followed by 0xff gives "61ff".
    if (!IsValidUtf8(*record.FileName)) object["file_hex"] = Hex(*record.FileName);
  }
  return object;
}

std::string DumpJson(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatJsonLine(const TFrameRecord& record) {
  return DumpJson(JsonObjectOf(record));
}

}  // namespace vork3
