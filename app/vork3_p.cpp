#include "app/vork3_p.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/AudioSource.h"
#include "decoder/SignalFigures.h"

namespace vork3 {

TForm1* Form1 = nullptr;
TMainUnitState MainUnit;

namespace {
std::optional<TLogOptions> gWindowLogOptions;  // set once from the command line
TFrameSink* gWindowSink = nullptr;             // likewise
TRecordOutput* gWindowOutput = nullptr;        // likewise
TFrameCounts* gWindowCounts = nullptr;         // likewise
// Live times of the frames for gWindowSink: the capture time of the latest block.
TCaptureClock gWindowClock;
const std::string gNoPrefix;
TDemodulatorKind gWindowDemodulator = TDemodulatorKind::Standard;
// The signal figures of the frames for gWindowSink or gWindowOutput, when either asks for them:
// fed every block
// the demodulator is, so that its positions are the frames' positions.
std::unique_ptr<TSignalEstimator> gWindowSignal;
}  // namespace

// A frame of the window's demodulator when the window has a log: its text to the form, and
// the frame to the further output.
void LoggedWindowFrame(const std::string& line, const TFrameFacts& facts) {
  if (Form1 == nullptr || !MainUnit.Log) return;
  TFrameFacts measured = facts;
  if (gWindowSignal != nullptr) {
    measured.Signal = gWindowSignal->Figures(facts.StartSample, facts.EndSample);
  }
  // The log hands the record of a frame it keeps to gWindowOutput as well.
  if (const std::optional<std::string> text = MainUnit.Log->Frame(line, measured))
    Form1->AppendDecodedLine(*text);
  if (gWindowSink != nullptr) {
    std::optional<TWallTime> time;
    if (gWindowClock.Anchored()) time = gWindowClock.TimeOf(facts.EndSample);
    gWindowSink->Frame(TDecodedFrame{line, measured, time, gNoPrefix});
  }
}

namespace {
void RenewWindowSignal() {
  gWindowSignal.reset();
  if ((gWindowSink != nullptr && gWindowSink->WantsSignalFigures()) ||
      (gWindowOutput != nullptr && gWindowOutput->WantsSignalFigures())) {
    gWindowSignal = std::make_unique<TSignalEstimator>();
  }
}
}  // namespace

void SetWindowDemodulator(TDemodulatorKind kind) {
  gWindowDemodulator = kind;
}

void SetWindowFrameSink(TFrameSink* sink) {
  gWindowSink = sink;
  gWindowClock = TCaptureClock();
  RenewWindowSignal();
}

void SetWindowRecordOutput(TRecordOutput* output, TFrameCounts* counts) {
  gWindowOutput = output;
  gWindowCounts = counts;
  RenewWindowSignal();
}

void SetWindowLogOptions(const std::optional<TLogOptions>& options) {
  gWindowLogOptions = options;
  if (gWindowLogOptions) gWindowLogOptions->Source = TTimeSource::Live;
}

void TMainUnitState::Reset() {
  WaveIn = nullptr;
  WaveFormat = nullptr;
  BufferSize = 0;
  Capturing = false;
  Decoder.reset();
  Replacement.reset();
  Log.reset();
  Spectrum.reset();
}

namespace {

// Names of the result codes, in their three ranges.
constexpr const char* cSystemErrorNames[] = {
    "MMSYSERR_ERROR",     "MMSYSERR_BADDEVICEID",  "MMSYSERR_NOTENABLED",
    "MMSYSERR_ALLOCATED", "MMSYSERR_INVALHANDLE",  "MMSYSERR_NODRIVER",
    "MMSYSERR_NOMEM",     "MMSYSERR_NOTSUPPORTED", "MMSYSERR_BADERRNUM",
    "MMSYSERR_INVALFLAG", "MMSYSERR_INVALPARAM",   "MMSYSERR_HANDLEBUSY"};  // 1..12
constexpr const char* cWaveErrorNames[] = {"WAVERR_BADFORMAT", "WAVERR_STILLPLAYING",
                                           "WAVERR_UNPREPARED", "WAVERR_SYNC"};  // 32..35
constexpr const char* cFileErrorNames[] = {
    "MMIOERR_FILENOTFOUND",     "MMIOERR_OUTOFMEMORY",  "MMIOERR_CANNOTOPEN",
    "MMIOERR_CANNOTCLOSE",      "MMIOERR_CANNOTREAD",   "MMIOERR_CANNOTWRITE",
    "MMIOERR_CANNOTSEEK",       "MMIOERR_CANNOTEXPAND", "MMIOERR_CHUNKNOTFOUND",
    "MMIOERR_UNBUFFERED",       "MMIOERR_PATHNOTFOUND", "MMIOERR_ACCESSDENIED",
    "MMIOERR_SHARINGVIOLATION", "MMIOERR_NETWORKERROR", "MMIOERR_TOOMANYOPENFILES",
    "MMIOERR_INVALIDFILE"};  // 257..272

template <std::size_t N>
const char* NameIn(const char* const (&names)[N], MMRESULT first, MMRESULT code) {
  return code >= first && code - first < N ? names[code - first] : nullptr;
}

}  // namespace

std::string WaveResultMessage(MMRESULT code) {
  const char* name = NameIn(cSystemErrorNames, MMSYSERR_ERROR, code);
  if (name == nullptr) name = NameIn(cWaveErrorNames, WAVERR_BADFORMAT, code);
  if (name == nullptr) name = NameIn(cFileErrorNames, MMIOERR_FILENOTFOUND, code);
  if (name != nullptr) return std::string("Error: ") + name;
  return "Error: Unknown error: " + std::to_string(code);
}

void CheckWaveResult(MMRESULT code) {
  if (code == MMSYSERR_NOERROR) return;
  ShowMessageBox(WaveResultMessage(code));
  Application->Terminate();
}

TForm1::TForm1() {
  SetPosition(103, 42);
  SetClientSize(634, 500);
  SetCaption("VORK");
  SetFont({"MS Sans Serif", -11});

  PaintBox2 = new TPaintBox(this);
  PaintBox2->SetBounds(0, 453, 634, 47);
  PaintBox2->SetCursor(TCursor::crHandPoint);
  AddControl(PaintBox2, TAlign::alBottom);

  RichEdit1 = new TRichEdit(this);
  RichEdit1->SetBounds(0, 0, 634, 453);
  RichEdit1->SetFont({"Terminal", -11});
  RichEdit1->SetHideSelection(false);
  RichEdit1->SetHideScrollBars(false);
  // Vertical scroll bar only: long lines wrap.
  RichEdit1->SetScrollBars(TScrollStyle::ssVertical);
  RichEdit1->SetWordWrap(true);
  // A log of what was decoded: selectable and copyable, never edited on screen.
  RichEdit1->SetReadOnly(true);
  // Unbounded, the view's memory and its time to append a line grow without end over days;
  // the full log is on standard output.
  RichEdit1->SetMaxLines(cViewLines);
  AddControl(RichEdit1, TAlign::alClient);
  RichEdit1->SetFocus();

  OnCreate = [this](TForm* sender) { FormCreate(sender); };
  OnCloseQuery = [this](TForm* sender, bool& canClose) { FormCloseQuery(sender, canClose); };
  SetMessageHandler(MM_WIM_DATA, [this](TMessage& message) { WaveInData(message); });
}

TForm1::~TForm1() {
  const bool holdsCapture =
      FormatMemory != nullptr || std::any_of(HeaderMemory.begin(), HeaderMemory.end(),
                                             [](HGLOBAL memory) { return memory != nullptr; });
  if (!holdsCapture) return;
  // The device must give the buffers back before their memory goes.
  waveInReset(MainUnit.WaveIn);
  for (int i = 0; i < cCaptureSlots; ++i) {
    if (HeaderMemory[i] != nullptr)
      waveInUnprepareHeader(MainUnit.WaveIn, BufferHeader[i], sizeof(WAVEHDR));
    GlobalUnlock(HeaderMemory[i]);
    GlobalFree(HeaderMemory[i]);
    GlobalUnlock(BufferMemory[i]);
    GlobalFree(BufferMemory[i]);
  }
  waveInClose(MainUnit.WaveIn);
  GlobalUnlock(FormatMemory);
  GlobalFree(FormatMemory);
  MainUnit.WaveIn = nullptr;
  MainUnit.WaveFormat = nullptr;
  MainUnit.Capturing = false;
}

void TForm1::AppendDecodedLine(const std::string& line) {
  RichEdit1->Lines.Add(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void TForm1::FormCreate(TForm*) {
  // Decoder start-up, on a decoder in its program-start state.
  // The line output reaches the form through Form1, which is cleared when the form goes, so
  // the decoder never calls into a deleted form.
  if (gWindowLogOptions) {
    MainUnit.Log.emplace(*gWindowLogOptions, gWindowCounts);
    if (gWindowOutput != nullptr) MainUnit.Log->Add(*gWindowOutput);
    MainUnit.Decoder.emplace(LoggedWindowFrame);
  } else {
    MainUnit.Decoder.emplace([](const std::string& line) {
      if (Form1 != nullptr) Form1->AppendDecodedLine(line);
    });
  }
  MainUnit.Decoder->StartUp();
  // A log that leaves out frames by their quality wants the standard demodulator's frames
  // checked.
  const bool checkQuality = gWindowLogOptions && gWindowLogOptions->MinQuality > 0.0f;
  if (gWindowDemodulator != TDemodulatorKind::Standard || checkQuality) {
    MainUnit.Replacement = MakeDemodulator(
        gWindowDemodulator,
        [](const std::string& line, const TFrameFacts& facts) {
          if (!MainUnit.Log) {
            if (Form1 != nullptr) Form1->AppendDecodedLine(line);
          } else {
            LoggedWindowFrame(line, facts);
          }
        },
        checkQuality);
  }

  DrawToneMarkers();

  for (int i = 0; i < cCaptureSlots; ++i) {
    HeaderMemory[i] = nullptr;
    BufferMemory[i] = nullptr;
    BufferData[i] = nullptr;
  }
  MainUnit.WaveFormat = nullptr;
  OpenCapture();
}

void TForm1::FormCloseQuery(TForm*, bool&) {
  CloseCapture();
}

void TForm1::OpenCapture() {
  FormatMemory = GlobalAlloc(GMEM_MOVEABLE, sizeof(WAVEFORMATEX));
  MainUnit.WaveFormat = static_cast<WAVEFORMATEX*>(GlobalLock(FormatMemory));
  MainUnit.WaveFormat->wFormatTag = WAVE_FORMAT_PCM;
  MainUnit.WaveFormat->nChannels = 1;
  MainUnit.WaveFormat->nSamplesPerSec = cSampleRate;
  MainUnit.WaveFormat->nAvgBytesPerSec = cSampleRate * 2;
  MainUnit.WaveFormat->nBlockAlign = 2;
  MainUnit.WaveFormat->wBitsPerSample = 16;
  MainUnit.WaveFormat->cbSize = 0;

  const MMRESULT opened =
      waveInOpen(&MainUnit.WaveIn, WAVE_MAPPER, MainUnit.WaveFormat,
                 reinterpret_cast<DWORD_PTR>(static_cast<HWND>(this)), 0, CALLBACK_WINDOW);
  // The reports that follow only name codes; say once what the user can do about it.
  if (opened != MMSYSERR_NOERROR) {
    std::fputs(
        "vork3: no audio input could be opened: see the inputs with vork3 --list-devices and "
        "choose one with --device NAME, or decode a recording with vork3 FILE\n",
        stderr);
  }
  CheckWaveResult(opened);
  MainUnit.BufferSize = MainUnit.WaveFormat->nBlockAlign * cBlockSamples;

  for (int i = 0; i < cCaptureSlots; ++i) {
    BufferMemory[i] = GlobalAlloc(GMEM_DDESHARE | GMEM_MOVEABLE, MainUnit.BufferSize);
    HeaderMemory[i] = GlobalAlloc(GMEM_DDESHARE | GMEM_ZEROINIT | GMEM_MOVEABLE, sizeof(WAVEHDR));
    BufferData[i] = static_cast<char*>(GlobalLock(BufferMemory[i]));
    BufferHeader[i] = static_cast<WAVEHDR*>(GlobalLock(HeaderMemory[i]));
    WAVEHDR& header = *BufferHeader[i];
    header.lpData = BufferData[i];
    header.dwBufferLength = static_cast<DWORD>(MainUnit.BufferSize);
    header.dwBytesRecorded = 0;
    header.dwUser = 0;
    header.dwFlags = 0;
    header.dwLoops = 0;
    header.lpNext = nullptr;
    header.reserved = 0;
    CheckWaveResult(waveInPrepareHeader(MainUnit.WaveIn, BufferHeader[i], sizeof(WAVEHDR)));
  }
  for (int i = 0; i < cCaptureSlots; ++i) {
    CheckWaveResult(waveInAddBuffer(MainUnit.WaveIn, BufferHeader[i], sizeof(WAVEHDR)));
  }
  MainUnit.Capturing = true;
  CheckWaveResult(waveInStart(MainUnit.WaveIn));
}

bool TForm1::IsLiveSlot(const WAVEHDR* header) const {
  for (int i = 0; i < cCaptureSlots; ++i) {
    if (HeaderMemory[i] != nullptr && BufferHeader[i] == header) return true;
  }
  return false;
}

void TForm1::WaveInData(TMessage& Message) {
  if (!MainUnit.Capturing) return;
  auto* header = reinterpret_cast<WAVEHDR*>(Message.LParam);
  // While a report is shown during closing, a notification can name a slot whose memory is
  // already freed; only the slots still allocated are read or queued.
  if (!IsLiveSlot(header)) return;
  if (header->dwBytesRecorded != 0) {
    // A short buffer (stop in mid-buffer) is still processed as a whole block; the part the
    // device did not write is silence rather than samples of an earlier block.
    if (header->dwBytesRecorded < static_cast<DWORD>(cBlockBytes)) {
      std::memset(header->lpData + header->dwBytesRecorded, 0,
                  cBlockBytes - header->dwBytesRecorded);
    }
    // Audio was lost before this block: the frame it cut must not be printed.
    if (WaveInFollowsGap(header)) {
      MainUnit.Decoder->DiscardFrame();
      if (MainUnit.Replacement) MainUnit.Replacement->DiscardFrame();
    }
    CurrentBlock = reinterpret_cast<const std::int16_t*>(header->lpData);
    ProcessBlock(CurrentBlock);
  }
  CheckWaveResult(waveInAddBuffer(MainUnit.WaveIn, header, sizeof(WAVEHDR)));
}

void TForm1::ProcessBlock(const std::int16_t* block) {
  if (MainUnit.Log) {
    // The block's last sample has just arrived: its first was captured one block earlier.
    const auto blockTime =
        DurationOfFrames<std::chrono::system_clock::duration>(cBlockSamples, cSampleRate);
    const TWallTime captured = std::chrono::system_clock::now() - blockTime;
    const std::uint64_t position = MainUnit.Replacement ? MainUnit.Replacement->SamplesDecoded()
                                                        : MainUnit.Decoder->SamplesDecoded();
    MainUnit.Log->BlockCaptured(position, captured);
    if (gWindowSink != nullptr) gWindowClock.Anchor(position, captured);
  }
  if (gWindowSignal != nullptr) gWindowSignal->Add(block, cBlockSamples);
  if (MainUnit.Replacement) {
    MainUnit.Replacement->DecodeBlock(SampleHistory.data(), block);
  } else {
    RunBlockPipeline(SampleHistory.data(), block, *MainUnit.Decoder);
  }
  if (MainUnit.Log) MainUnit.Log->Decoded(cBlockSamples);
  if (gWindowSink != nullptr) gWindowSink->Decoded(cBlockSamples, SampleHistory.data());
  // The picture changes in several steps; the paint box repaints once for all of them.
  PaintBox2->Canvas.BeginUpdate();
  DrawToneMarkers();
  DrawSpectrumLine();
  PaintBox2->Canvas.EndUpdate();
}

void TForm1::CloseCapture() {
  // The close query can only run once the capture has been opened; a second close has
  // nothing left to close.
  if (MainUnit.WaveFormat == nullptr) return;
  CheckWaveResult(waveInStop(MainUnit.WaveIn));
  Application->ProcessMessages();
  CheckWaveResult(waveInReset(MainUnit.WaveIn));
  for (int i = 0; i < cCaptureSlots; ++i) {
    CheckWaveResult(waveInUnprepareHeader(MainUnit.WaveIn, BufferHeader[i], sizeof(WAVEHDR)));
    GlobalUnlock(HeaderMemory[i]);
    GlobalFree(HeaderMemory[i]);
    HeaderMemory[i] = nullptr;
    GlobalUnlock(BufferMemory[i]);
    GlobalFree(BufferMemory[i]);
    BufferMemory[i] = nullptr;
    BufferData[i] = nullptr;
  }
  GlobalUnlock(FormatMemory);
  GlobalFree(FormatMemory);
  FormatMemory = nullptr;
  MainUnit.WaveFormat = nullptr;
  CheckWaveResult(waveInClose(MainUnit.WaveIn));
  MainUnit.Capturing = false;
}

void FinalizeMainUnit() {
  if (MainUnit.Replacement) MainUnit.Replacement->Finish();
  if (MainUnit.Decoder) MainUnit.Decoder->Finalize();
}

}  // namespace vork3
