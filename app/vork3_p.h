#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/WindowOptions.h"
#include "decoder/Decoder.h"
#include "decoder/Demodulator.h"
#include "display/Spectrum.h"
#include "output/FrameLog.h"
#include "output/FrameRecorder.h"
#include "output/FrameSink.h"
#include "pipeline/FrameRouter.h"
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
  explicit TForm1(TWindowOptions options = {});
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

  TWindowOptions Options_;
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
  // The decoder core; created with its start-up in FormCreate. ProcessBlock runs it unless
  // the router demodulates itself (--demod robust, or the quality checked for the log).
  std::optional<TDecoder> Decoder;
  // The window's own outputs: the text area with standard output, and the waterfall strip;
  // created in FormCreate.
  std::vector<std::unique_ptr<TFrameSink>> Outputs;
  // Every frame's way to the outputs, with the capture clock and signal figures; created in
  // FormCreate.
  std::unique_ptr<TFrameRouter> Router;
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

// Unit finalization: the router's demodulator gives out what its look-ahead holds, then the
// decoder's texts are emptied (an unfinished frame is dropped).
void FinalizeMainUnit();

}  // namespace vork3
