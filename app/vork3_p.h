#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "decoder/Decoder.h"
#include "display/Spectrum.h"
#include "headless/Demodulator.h"
#include "output/FrameLog.h"
#include "output/FrameRecorder.h"
#include "output/FrameSink.h"
#include "platform/FormsLayer.h"
#include "platform/host/GlobalMemory.h"
#include "platform/host/WaveIn.h"

// The main unit: the window class with the capture, the result reporting and the unit-level
// state they share.
namespace vork3 {

inline constexpr int cCaptureSlots = 8;   // buffers circulating with the device, ~0.74 s
inline constexpr int cViewLines = 10000;  // decoded lines the window keeps in view, the newest

class TForm1 : public TForm {
 public:
  TPaintBox* PaintBox2;
  TRichEdit* RichEdit1;
  std::array<char*, cCaptureSlots> BufferData{};
  std::array<WAVEHDR*, cCaptureSlots> BufferHeader{};
  std::array<HGLOBAL, cCaptureSlots> HeaderMemory{};
  std::array<HGLOBAL, cCaptureSlots> BufferMemory{};
  HGLOBAL FormatMemory = nullptr;
  std::array<std::int16_t, cHistorySamples> SampleHistory{};
  std::array<std::uint16_t, cHistorySamples> SpectrumLevels{};
  // The block being processed: the lpData of the header WaveInData handles.
  const std::int16_t* CurrentBlock = nullptr;

  // Builds the window and its controls with the settings of the form resource.
  TForm1();
  // Releases capture memory that is still held because the program ended on a report, so
  // nothing is left for a leak checker; after a normal close there is nothing left to free.
  ~TForm1() override;

  void FormCreate(TForm* Sender);
  void FormCloseQuery(TForm* Sender, bool& CanClose);
  void WaveInData(TMessage& Message);  // MM_WIM_DATA

  void OpenCapture();
  void CloseCapture();
  void ProcessBlock(const std::int16_t* block);
  void DrawSpectrumLine();
  void DrawToneMarkers();

  // A decoded line goes to RichEdit1 and, flushed, to standard output.
  void AppendDecodedLine(const std::string& line);

 private:
  // Whether the header is one of the slots whose memory is still allocated.
  bool IsLiveSlot(const WAVEHDR* header) const;
};

// Every device result goes through here: 0 passes; anything else is shown as "Error: " and
// the code's name (or "Unknown error: " and its unsigned value) in a modal box, and then the
// application is asked to end.
void CheckWaveResult(MMRESULT code);
// The text CheckWaveResult shows for a non-zero code.
std::string WaveResultMessage(MMRESULT code);

// The one instance of TForm1. The application object owns it and sets this back to nullptr
// when it deletes the form.
extern TForm1* Form1;

// The unit-level state besides the form, in one place.
struct TMainUnitState {
  HWAVEIN WaveIn = nullptr;
  WAVEFORMATEX* WaveFormat = nullptr;
  std::int32_t BufferSize = 0;
  bool Capturing = false;
  // The decoder core; created with its start-up in FormCreate.
  std::optional<TDecoder> Decoder;
  // The demodulator that ProcessBlock feeds instead of the decoder core: with --demod robust,
  // or the standard one with its quality checked when the log uses the quality.
  std::unique_ptr<TDemodulator> Replacement;
  // How lines are written when --timestamps or --min-quality asked for it; otherwise empty
  // and every line goes out as decoded.
  std::optional<TFrameLog> Log;
  // The transform arrays of the waterfall, made on first use so that a run that never draws
  // does not build the level table.
  std::optional<TSpectrum> Spectrum;

  // Back to the state at program start, for tests that create the window again.
  void Reset();
};
extern TMainUnitState MainUnit;

// --timestamps and --min-quality for the window's lines (the text area and standard output);
// takes effect when the form is created. Without it (or after nullopt) the lines are written
// as decoded.
void SetWindowLogOptions(const std::optional<TLogOptions>& options);

// A further output of the window's frames (the publisher to a broker), with live times; it
// receives the frames that the log keeps only when SetWindowLogOptions gave the window a log.
// Lives until the window is closed; nullptr for none.
void SetWindowFrameSink(TFrameSink* sink);
// An output of the records the window's log keeps (the publisher to a broker), which takes
// them as the log makes them, so that each frame is filtered and counted once; the log counts
// into `counts` (the run's totals) when not nullptr. Both live until the window is closed;
// takes effect when the form is created.
void SetWindowRecordOutput(TRecordOutput* output, TFrameCounts* counts);
// --demod for the window; takes effect when the form is created.
void SetWindowDemodulator(TDemodulatorKind kind);

// Unit finalization: empties the decoder's texts (an unfinished frame is dropped).
void FinalizeMainUnit();

}  // namespace vork3
