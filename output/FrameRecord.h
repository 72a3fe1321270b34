#pragma once

// One record per frame that the outputs keep, made once, and the formats written from it: the
// text line, the JSON object of --json (which the broker's payload extends). Every output
// formats the same record, so that the line on standard output and the published object
// cannot disagree about a frame's time, quality or figures.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "decoder/FrameQuality.h"
#include "output/FrameLog.h"

namespace vork3 {

struct TFrameRecord {
  std::string Line;   // the decoder's line: "0110... : 7134-6B"
  TFrameFacts Facts;  // positions, symbols, quality and, when measured, signal figures
  TTimeSource Source = TTimeSource::Recording;
  // FormatUtcTime of the capture time (live input) or FormatPosition of the frame's end.
  std::string Time;
  // Before a text line: the input's name and ": " when several inputs are decoded.
  std::string Prefix;
  // The input's name for JSON, when several are decoded.
  std::optional<std::string> FileName;
  int Channel = 0;  // 1-based when each channel is decoded on its own, else 0
};

// The text line (without newline): prefix, "chN: " for a channel, the time and a space with
// `timestamps`, then the line.
std::string FormatTextLine(const TFrameRecord& record, bool timestamps);

// The JSON object of a frame, fields in their fixed order (see FormatJsonFrame).
nlohmann::ordered_json JsonObjectOf(const TFrameRecord& record);
// A JSON object on one line, as every output writes it: bytes that are not UTF-8 become
// U+FFFD rather than an error.
std::string DumpJson(const nlohmann::ordered_json& object);
// DumpJson(JsonObjectOf(record)): the line --json writes.
std::string FormatJsonLine(const TFrameRecord& record);

}  // namespace vork3
