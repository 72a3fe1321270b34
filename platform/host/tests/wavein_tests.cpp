/*
 * Drives the waveIn calls with a scripted audio source, so that each test decides what is
 * recorded, lost or refused. Samples fed to the script end up in the buffers queued on the device,
 * and finished headers are posted to a collecting window, from which the test takes them. The
 * fixture installs the source factory before a device is opened, and afterwards shuts the device
 * layer down before it removes the factory. A recording test prepares headers, queues them, starts
 * the device and then feeds samples.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "audio/ScriptedAudioSource.h"
#include "platform/host/WaveIn.h"

namespace vork3 {
namespace {

// A window that only collects what is posted to it.
class TCollectingWindow : public TMessageTarget {
 public:
  // The lock and the notification let a post from another thread wake a test that is blocked in
  // Take.
  void PostMessage(const TMessage& message) override {
    std::lock_guard lock(Mutex_);
    Messages_.push_back(message);
    Posted_.notify_all();
  }
  // The headers of the next `count` MM_WIM_DATA messages; fails the test on a timeout.
  std::vector<WAVEHDR*> Take(std::size_t count) {
    std::unique_lock lock(Mutex_);
    // The wait releases the mutex, so posts can arrive meanwhile. A timeout is recorded as a
    // failure but does not end the function: the list then comes back shorter than asked, which is
    // why callers assert its size before they index it.
    const bool arrived =
        Posted_.wait_for(lock, std::chrono::seconds(5), [&] { return Messages_.size() >= count; });
    EXPECT_TRUE(arrived) << "only " << Messages_.size() << " of " << count << " arrived";
    std::vector<WAVEHDR*> headers;
    // Headers leave in posting order, and messages beyond the count stay for the next Take.
    while (!Messages_.empty() && headers.size() < count) {
      EXPECT_EQ(Messages_.front().Msg, MM_WIM_DATA);
      headers.push_back(reinterpret_cast<WAVEHDR*>(Messages_.front().LParam));
      Messages_.pop_front();
    }
    return headers;
  }
  std::size_t Waiting() {
    std::lock_guard lock(Mutex_);
    return Messages_.size();
  }

 private:
  std::mutex Mutex_;
  std::condition_variable Posted_;
  std::deque<TMessage> Messages_;
};

constexpr int cBlock = 1024;  // samples per buffer

WAVEFORMATEX CaptureFormat() {
  // The fields must agree with each other: one channel of 16 bits gives 2 bytes per sample, and
  // 11025 samples of 2 bytes give 22050 bytes per second.
  return {WAVE_FORMAT_PCM, 1, 11025, 22050, 2, 16, 0};
}

std::vector<std::int16_t> Ramp(int count, int first) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
  // Consecutive values make a sample's value tell its position, so a lost, repeated or misplaced
  // sample shows up. Long ramps wrap at the 16-bit limit.
  std::iota(samples.begin(), samples.end(), static_cast<std::int16_t>(first));
  return samples;
}

// An open device over a scripted source with `slots` prepared buffers of one block each.
class WaveInTest : public testing::Test {
 protected:
  void SetUp() override {
    Script = std::make_shared<TScriptedAudio>();
    // The lambda holds its own reference to the script, so a source created later, when the device
    // opens, is driven by the same object that the test feeds.
    SetAudioSourceFactory([script = Script] { return TScriptedAudio::MakeSource(script); });
  }
  void TearDown() override {
    // Some tests leave their device open. It was given the addresses of the window, the headers
    // and the sample data, so it has to be shut down here, before those members are destroyed.
    ShutDownWaveIn();
    SetAudioSourceFactory({});
  }

  MMRESULT Open() {
    const WAVEFORMATEX format = CaptureFormat();
    // The window travels as an integer, and CALLBACK_WINDOW tells the device how to read it.
    return waveInOpen(&Device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&Window), 0,
                      CALLBACK_WINDOW);
  }
  void OpenAndPrepare(int slots) {
    ASSERT_EQ(Open(), MMSYSERR_NOERROR);
    // The fill value -1 marks samples the device has not written. Both vectors get their final
    // size before any address is taken, because growing them later would invalidate the data and
    // header pointers the device holds.
    Data.assign(static_cast<std::size_t>(slots), std::vector<std::int16_t>(cBlock, -1));
    Headers.assign(static_cast<std::size_t>(slots), WAVEHDR{});
    for (int i = 0; i < slots; ++i) {
      Headers[i].lpData = reinterpret_cast<LPSTR>(Data[i].data());
      // The length is in bytes: 1024 samples of 2 bytes are 2048.
      Headers[i].dwBufferLength = cBlock * 2;
      ASSERT_EQ(waveInPrepareHeader(Device, &Headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
  }
  void QueueAll() {
    for (auto& header : Headers) {
      ASSERT_EQ(waveInAddBuffer(Device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
  }

  std::shared_ptr<TScriptedAudio> Script;
  TCollectingWindow Window;
  HWAVEIN Device = nullptr;
  std::vector<std::vector<std::int16_t>> Data;
  std::vector<WAVEHDR> Headers;
};

TEST_F(WaveInTest, BuffersFillInQueueOrderAcrossReadsAndAreAnnouncedWhenFull) {
  OpenAndPrepare(3);
  // Queued out of slot order: the device follows the queue, not the slots.
  for (int slot : {2, 0, 1}) {
    ASSERT_EQ(waveInAddBuffer(Device, &Headers[slot], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Headers[slot].dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  }
  ASSERT_EQ(waveInStart(Device), MMSYSERR_NOERROR);
  EXPECT_EQ(Script->SampleRate(), 11025u);
  // These 2148 samples fill two buffers and put 100 samples into the third.
  Script->Feed(Ramp(2 * cBlock + 100, 0));
  ASSERT_TRUE(Script->WaitUntilConsumed());
  const auto returned = Window.Take(2);
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[0], &Headers[2]);
  EXPECT_EQ(returned[1], &Headers[0]);
  EXPECT_EQ(Window.Waiting(), 0u);  // the third one is only partly filled
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(returned[k]->dwBytesRecorded, 2u * cBlock);
    // Handing a buffer back replaces WHDR_INQUEUE with WHDR_DONE, while the prepared flag stays,
    // so the header can be queued again without preparing it anew.
    EXPECT_EQ(returned[k]->dwFlags, WHDR_PREPARED | WHDR_DONE);
    const auto* samples = reinterpret_cast<const std::int16_t*>(returned[k]->lpData);
    // The first buffer returned must hold 0 to 1023 and the second 1024 to 2047, so nothing is
    // lost or repeated where one buffer ends and the next begins.
    for (int i = 0; i < cBlock; ++i)
      ASSERT_EQ(samples[i], k * cBlock + i);
  }
  // Stop hands back the partly filled buffer with its byte count.
  ASSERT_EQ(waveInStop(Device), MMSYSERR_NOERROR);
  const auto partial = Window.Take(1);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0], &Headers[1]);
  // 100 samples of 2 bytes each; the last of them, at index 99, has the value 2147.
  EXPECT_EQ(Headers[1].dwBytesRecorded, 200u);
  EXPECT_EQ(Data[1][99], 2 * cBlock + 99);
  EXPECT_EQ(Data[1][100], -1);  // past the recorded length nothing was written
  EXPECT_EQ(waveInClose(Device), MMSYSERR_NOERROR);
  EXPECT_EQ(Script->Closes(), 1);
}

TEST_F(WaveInTest, ResetReturnsEveryQueuedBufferInOrderThenCloseSucceeds) {
  OpenAndPrepare(4);
  QueueAll();
  ASSERT_EQ(waveInStart(Device), MMSYSERR_NOERROR);
  Script->Feed(Ramp(10, 0));
  ASSERT_TRUE(Script->WaitUntilConsumed());
  // Queued buffers keep the device from closing and their headers from being unprepared.
  EXPECT_EQ(waveInClose(Device), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveInUnprepareHeader(Device, &Headers[3], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  ASSERT_EQ(waveInReset(Device), MMSYSERR_NOERROR);
  const auto returned = Window.Take(4);
  ASSERT_EQ(returned.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(returned[i], &Headers[i]);
    // The 10 samples fed went into the first buffer as 20 bytes; the others come back empty but
    // still marked as done.
    EXPECT_EQ(Headers[i].dwBytesRecorded, i == 0 ? 20u : 0u);
    EXPECT_EQ(Headers[i].dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(waveInUnprepareHeader(Device, &Headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Headers[i].dwFlags, WHDR_DONE);
  }
  EXPECT_EQ(waveInClose(Device), MMSYSERR_NOERROR);
  // The handle is gone with the device.
  EXPECT_EQ(waveInStart(Device), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveInTest, StopWithoutRecordedDataReturnsNothingAndRecordingCanResume) {
  OpenAndPrepare(1);
  QueueAll();
  ASSERT_EQ(waveInStart(Device), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInStop(Device), MMSYSERR_NOERROR);
  // Stop leaves an empty buffer in the queue, so the second start below can fill it without
  // another waveInAddBuffer.
  EXPECT_EQ(Window.Waiting(), 0u);
  ASSERT_EQ(waveInStart(Device), MMSYSERR_NOERROR);
  Script->Feed(Ramp(cBlock, 5));
  const auto returned = Window.Take(1);
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(Data[0][0], 5);
  EXPECT_EQ(Data[0][cBlock - 1], 5 + cBlock - 1);
}

// A program that gives no buffer back for half a minute (a stalled window) loses nothing: the
// audio waits and then fills the buffers in order as they come back.
TEST_F(WaveInTest, AudioWaitsWhileNoBufferIsQueuedAndArrivesInOrderLater) {
  OpenAndPrepare(2);
  QueueAll();
  ASSERT_EQ(waveInStart(Device), MMSYSERR_NOERROR);
  const std::uint64_t droppedBefore = DroppedWaveInSamples();
  // 385875 samples / 1024 rounds down to 376, so 378 blocks are fed.
  constexpr int cBlocks = 35 * 11025 / cBlock + 2;  // 35 s and the two queued buffers
  Script->Feed(Ramp(cBlocks * cBlock, 0));
  // Only two buffers are queued at this point, so the device layer must have taken in and kept the
  // other 376 blocks.
  ASSERT_TRUE(Script->WaitUntilConsumed(30000));
  // The 16-bit counter wraps from 32767 to -32768 just as the fed ramp does, so the comparison
  // holds over all 387072 samples.
  std::int16_t expected = 0;
  int mismatches = 0;
  for (int block = 0; block < cBlocks; ++block) {
    const auto returned = Window.Take(1);
    ASSERT_EQ(returned.size(), 1u) << "block " << block;
    WAVEHDR* header = returned[0];
    ASSERT_EQ(header->dwBytesRecorded, 2u * cBlock);
    EXPECT_FALSE(WaveInFollowsGap(header));
    // The samples have to be read before the header is queued again, since the device may then
    // refill the same memory at once.
    const auto* samples = reinterpret_cast<const std::int16_t*>(header->lpData);
    for (int k = 0; k < cBlock; ++k)
      mismatches += samples[k] != expected++;
    // Two buffers circulate, so the one returned with block n next carries block n + 2. For blocks
    // 376 and 377 no such block exists, and the buffer is kept back.
    if (block + 2 < cBlocks) {
      ASSERT_EQ(waveInAddBuffer(Device, header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(DroppedWaveInSamples() - droppedBefore, 0u);
}

// Audio lost below the device: the part of a buffer before the gap is thrown away and counted,
// and the buffer after the gap says so, so no buffer joins the two sides of a gap.
TEST_F(WaveInTest, AGapStartsAFreshBufferThatSaysItFollowsTheGap) {
  OpenAndPrepare(1);
  QueueAll();
  ASSERT_EQ(waveInStart(Device), MMSYSERR_NOERROR);
  const std::uint64_t droppedBefore = DroppedWaveInSamples();
  // 1500 samples: 1024 fill the only buffer, and the other 476 wait until it is queued again.
  Script->Feed(Ramp(cBlock + 476, 0));
  ASSERT_TRUE(Script->WaitUntilConsumed());
  ASSERT_EQ(Window.Take(1).size(), 1u);
  ASSERT_EQ(waveInAddBuffer(Device, &Headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  Script->Lose(10, false);
  ASSERT_TRUE(Script->WaitUntilConsumed());
  // The samples before the gap had the values 0 to 1499, so a buffer starting at 5000 cannot
  // contain any of them.
  Script->Feed(Ramp(2 * cBlock, 5000));
  ASSERT_TRUE(Script->WaitUntilConsumed());
  ASSERT_EQ(Window.Take(1).size(), 1u);
  EXPECT_TRUE(WaveInFollowsGap(&Headers[0]));
  EXPECT_EQ(Data[0][0], 5000);
  EXPECT_EQ(Data[0][cBlock - 1], 5000 + cBlock - 1);
  // The count covers the 10 samples lost in the source and the 476 already placed in the
  // unfinished buffer.
  EXPECT_EQ(DroppedWaveInSamples() - droppedBefore, 10u + 476u);
  // The next buffer continues the audio after the gap and is an ordinary one.
  ASSERT_EQ(waveInAddBuffer(Device, &Headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // Nothing more is fed: the second block, starting at 6024, was waiting for a buffer.
  ASSERT_EQ(Window.Take(1).size(), 1u);
  EXPECT_FALSE(WaveInFollowsGap(&Headers[0]));
  EXPECT_EQ(Data[0][0], 5000 + cBlock);
}

TEST_F(WaveInTest, DeviceFailureReturnsQueuedBuffersAndTheNextQueueingFailsWithNoDriver) {
  OpenAndPrepare(3);
  QueueAll();
  ASSERT_EQ(waveInStart(Device), MMSYSERR_NOERROR);
  Script->Feed(Ramp(cBlock + 10, 0));
  Script->Fail();
  // Samples fed before the failure are still delivered: of 1034, the first buffer gets 1024, the
  // second 10 (20 bytes) and the third none.
  const auto returned = Window.Take(3);
  ASSERT_EQ(returned.size(), 3u);
  EXPECT_EQ(returned[0], &Headers[0]);
  EXPECT_EQ(Headers[0].dwBytesRecorded, 2u * cBlock);
  EXPECT_EQ(Headers[1].dwBytesRecorded, 20u);
  EXPECT_EQ(Headers[2].dwBytesRecorded, 0u);
  // The header itself is prepared and no longer queued, so the refusal comes from the failed
  // device.
  EXPECT_EQ(waveInAddBuffer(Device, &Headers[0], sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveInStart(Device), MMSYSERR_NODRIVER);
  // Closing still works, so a window can shut down cleanly after the report.
  EXPECT_EQ(waveInStop(Device), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInReset(Device), MMSYSERR_NOERROR);
  for (auto& header : Headers) {
    EXPECT_EQ(waveInUnprepareHeader(Device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveInClose(Device), MMSYSERR_NOERROR);
}

TEST_F(WaveInTest, HeaderCallsCheckHandleSizePreparationAndQueueState) {
  // The device is not started in this test, so a queued buffer stays queued until the reset.
  OpenAndPrepare(1);
  WAVEHDR& header = Headers[0];
  WAVEHDR unprepared{reinterpret_cast<LPSTR>(Data[0].data()), cBlock * 2, 0, 0, 0, 0, nullptr, 0};
  // A non-null value that waveInOpen did not hand out, as opposed to the null handle also tried
  // below.
  const HWAVEIN unknown = reinterpret_cast<HWAVEIN>(&header);
  const UINT size = sizeof(WAVEHDR);
  // The calls run while the array is being initialised, and a braced list is evaluated from first
  // to last. The rows therefore form a sequence in which later results depend on earlier ones: add
  // must precede the "already queued" rows, and reset must precede the successful unprepare and
  // close. The loop afterwards only compares.
  const struct {
    MMRESULT Got;
    MMRESULT Want;
    const char* What;
  } cases[] = {
      {waveInPrepareHeader(unknown, &header, size), MMSYSERR_INVALHANDLE, "prepare, unknown"},
      {waveInAddBuffer(nullptr, &header, size), MMSYSERR_INVALHANDLE, "add, null handle"},
      {waveInUnprepareHeader(unknown, &header, size), MMSYSERR_INVALHANDLE, "unprepare"},
      {waveInStart(unknown), MMSYSERR_INVALHANDLE, "start"},
      {waveInStop(unknown), MMSYSERR_INVALHANDLE, "stop"},
      {waveInReset(unknown), MMSYSERR_INVALHANDLE, "reset"},
      {waveInClose(unknown), MMSYSERR_INVALHANDLE, "close"},
      {waveInPrepareHeader(Device, &header, 32), MMSYSERR_INVALPARAM, "prepare, size 32"},
      {waveInAddBuffer(Device, &header, size - 1), MMSYSERR_INVALPARAM, "add, wrong size"},
      {waveInUnprepareHeader(Device, &header, 0), MMSYSERR_INVALPARAM, "unprepare, size 0"},
      {waveInAddBuffer(Device, nullptr, size), MMSYSERR_INVALPARAM, "add, no header"},
      {waveInAddBuffer(Device, &unprepared, size), WAVERR_UNPREPARED, "add, unprepared"},
      {waveInAddBuffer(Device, &header, size), MMSYSERR_NOERROR, "add"},
      {waveInAddBuffer(Device, &header, size), WAVERR_STILLPLAYING, "add, already queued"},
      {waveInUnprepareHeader(Device, &header, size), WAVERR_STILLPLAYING, "unprepare, queued"},
      {waveInClose(Device), WAVERR_STILLPLAYING, "close, buffer queued"},
      {waveInReset(Device), MMSYSERR_NOERROR, "reset"},
      {waveInUnprepareHeader(Device, &header, size), MMSYSERR_NOERROR, "unprepare"},
      {waveInUnprepareHeader(Device, &header, size), MMSYSERR_NOERROR, "unprepare again"},
      {waveInClose(Device), MMSYSERR_NOERROR, "close"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Got, c.Want) << c.What;
}

struct OpenCase {
  TAudioOpenResult Source;
  MMRESULT Want;
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class WaveInOpenFailure : public WaveInTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(WaveInOpenFailure, SourceRefusalsBecomeReadableCodesAndNoHandle) {
  Script->SetOpenResult(GetParam().Source);
  // Starting from a non-null value shows that a failed open itself clears the handle.
  Device = reinterpret_cast<HWAVEIN>(this);
  EXPECT_EQ(Open(), GetParam().Want);
  EXPECT_EQ(Device, nullptr);
  EXPECT_EQ(waveInStart(Device), MMSYSERR_INVALHANDLE);
}

INSTANTIATE_TEST_SUITE_P(Codes, WaveInOpenFailure,
                         testing::Values(OpenCase{TAudioOpenResult::NoDevice, MMSYSERR_BADDEVICEID},
                                         OpenCase{TAudioOpenResult::FormatRefused,
                                                  WAVERR_BADFORMAT},
                                         OpenCase{TAudioOpenResult::DeviceBusy, MMSYSERR_ALLOCATED},
                                         OpenCase{TAudioOpenResult::OtherError, MMSYSERR_ERROR}));

TEST_F(WaveInTest, OpenChecksDeviceCallbackAndFormatBeforeTouchingTheSource) {
  const WAVEFORMATEX good = CaptureFormat();
  WAVEFORMATEX stereo = good;
  stereo.nChannels = 2;
  WAVEFORMATEX eightBit = good;
  eightBit.wBitsPerSample = 8;
  WAVEFORMATEX wrongRate = good;
  // 11025 samples of 2 bytes need 22050 bytes per second, so this format contradicts itself.
  wrongRate.nAvgBytesPerSec = 11025;
  WAVEFORMATEX notPcm = good;
  notPcm.wFormatTag = 3;
  const auto window = reinterpret_cast<DWORD_PTR>(&Window);
  HWAVEIN handle = nullptr;
  EXPECT_EQ(waveInOpen(&handle, 1, &good, window, 0, CALLBACK_WINDOW), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveInOpen(&handle, WAVE_MAPPER, &good, window, 0, 0), MMSYSERR_INVALFLAG);
  EXPECT_EQ(waveInOpen(&handle, WAVE_MAPPER, &good, 0, 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &good, window, 0, CALLBACK_WINDOW),
            MMSYSERR_INVALPARAM);
  for (const WAVEFORMATEX* format : {&stereo, &eightBit, &wrongRate, &notPcm}) {
    EXPECT_EQ(waveInOpen(&handle, WAVE_MAPPER, format, window, 0, CALLBACK_WINDOW),
              WAVERR_BADFORMAT);
  }
  // None of the eight refused calls above reached the audio source.
  EXPECT_EQ(Script->Opens(), 0);
  // Device number 0 is accepted just as WAVE_MAPPER is, while 1 was refused above.
  EXPECT_EQ(waveInOpen(&handle, 0, &good, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(Script->Opens(), 1);
}

}  // namespace
}  // namespace vork3
