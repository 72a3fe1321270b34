#include "app/vork3_p.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "audio/AudioSource.h"
#include "common/Report.h"

namespace vork3 {

TForm1* Form1 = nullptr;
TMainUnitState MainUnit;

namespace {

// The text area and standard output: each frame as decoded, or as the log writes it.
class TWindowText final : public TFrameSink {
 public:
  void Frame(const TDecodedFrame& frame) override {
    if (Form1 == nullptr) return;
    if (!MainUnit.Log) {
      Form1->AppendDecodedLine(frame.Line);
    } else if (const std::optional<std::string> text =
                   MainUnit.Log->Frame(frame.Line, frame.Facts, frame.Time)) {
      Form1->AppendDecodedLine(*text);
    }
  }
  // The log counts the audio decoded for the run's totals (a broker's stats).
  void Decoded(std::size_t samples, const std::int16_t* /*history*/) override {
    if (MainUnit.Log) MainUnit.Log->Decoded(samples);
  }
  // The log's formats or the record output it feeds may show the signal figures.
  bool WantsSignalFigures() const override { return MainUnit.Log && MainUnit.Log->WantsFigures(); }
  // A log that leaves out frames by their quality wants the standard demodulator's frames
  // checked.
  bool WantsQualityCheck() const override {
    return MainUnit.Log && MainUnit.Log->FiltersByQuality();
  }
};

// The waterfall strip: the markers and a new row per block.
class TWindowStrip final : public TFrameSink {
 public:
  void Frame(const TDecodedFrame& /*frame*/) override {}
  void Decoded(std::size_t /*samples*/, const std::int16_t* /*history*/) override {
    if (Form1 == nullptr) return;
    // The picture changes in several steps; the paint box repaints once for all of them.
    Form1->PaintBox2->Canvas.BeginUpdate();
    Form1->DrawToneMarkers();
    Form1->DrawSpectrumLine();
    Form1->PaintBox2->Canvas.EndUpdate();
  }
};

}  // namespace

void TMainUnitState::Reset() {
  WaveIn = nullptr;
  WaveFormat = nullptr;
  BufferSize = 0;
  Capturing = false;
  Router.reset();
  Outputs.clear();
  Decoder.reset();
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

TForm1::TForm1(TWindowOptions options) : Options_(std::move(options)) {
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
  // The frames reach the form through the router's outputs, which find the form through
  // Form1; it is cleared when the form goes, so the decoder never calls into a deleted form.
  if (Options_.Log) {
    TLogOptions log = *Options_.Log;
    log.Source = TTimeSource::Live;
    MainUnit.Log.emplace(std::move(log), Options_.Counts);
    if (Options_.Records != nullptr) MainUnit.Log->Add(*Options_.Records);
  }
  MainUnit.Decoder.emplace([](const std::string& line, const TFrameFacts& facts) {
    if (MainUnit.Router) MainUnit.Router->Frame(line, facts);
  });
  MainUnit.Decoder->StartUp();
  MainUnit.Router = std::make_unique<TFrameRouter>(Options_.Demodulator);
  MainUnit.Outputs.clear();
  MainUnit.Outputs.push_back(std::make_unique<TWindowText>());
  MainUnit.Router->Attach(*MainUnit.Outputs.back());
  if (Options_.Output != nullptr) MainUnit.Router->Attach(*Options_.Output);
  MainUnit.Outputs.push_back(std::make_unique<TWindowStrip>());
  MainUnit.Router->Attach(*MainUnit.Outputs.back());
  MainUnit.Router->Start();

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
    Report(
        "no audio input could be opened: see the inputs with vork3 --list-devices and choose "
        "one with --device NAME, or decode a recording with vork3 FILE");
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
      MainUnit.Router->DiscardFrame();
    }
    CurrentBlock = reinterpret_cast<const std::int16_t*>(header->lpData);
    ProcessBlock(CurrentBlock);
  }
  CheckWaveResult(waveInAddBuffer(MainUnit.WaveIn, header, sizeof(WAVEHDR)));
}

void TForm1::ProcessBlock(const std::int16_t* block) {
  TFrameRouter& router = *MainUnit.Router;
  const bool routerDemodulates = router.Demodulates();
  if (MainUnit.Log) {
    // The block's last sample has just arrived: its first was captured one block earlier.
    const auto blockTime =
        DurationOfFrames<std::chrono::system_clock::duration>(cBlockSamples, cSampleRate);
    const TWallTime captured = std::chrono::system_clock::now() - blockTime;
    const std::uint64_t position =
        routerDemodulates ? router.SamplesDecoded() : MainUnit.Decoder->SamplesDecoded();
    router.BlockCaptured(position, captured);
  }
  // The outputs hear of the block (the waterfall strip draws it) once it is decoded.
  if (routerDemodulates) {
    router.DecodeBlock(SampleHistory.data(), block, cBlockSamples);
  } else {
    router.BeginBlock(block);
    RunBlockPipeline(SampleHistory.data(), block, *MainUnit.Decoder);
    router.EndBlock(cBlockSamples, SampleHistory.data());
  }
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
  if (MainUnit.Router) MainUnit.Router->Finish();
  if (MainUnit.Decoder) MainUnit.Decoder->Finalize();
}

}  // namespace vork3
