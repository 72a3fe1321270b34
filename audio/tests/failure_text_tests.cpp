// What the user is told when an input fails: each source words its own failures, and the words
// are the program's interface (scripts match them), so they are pinned here.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/AudioSource.h"
#include "audio/network/NetworkSource.h"

namespace vork3 {
namespace {

// A source with no failures of its own to tell: the words every source starts from.
class TPlainSource final : public TAudioSource {
 public:
  TAudioOpenResult Open(std::uint32_t) override { return TAudioOpenResult::Ok; }
  bool Start() override { return true; }
  TAudioRead Read(std::int16_t*, std::size_t) override { return {}; }
  void Abort() override {}
  void Stop() override {}
  void Close() override {}
};

TEST(FailureText, AnOpenThatFailedSaysWhyAndWhatToDo) {
  const std::string advice =
      "; see the inputs with vork3 --list-devices, or decode a recording with --input FILE";
  struct TCase {
    TAudioOpenResult Result;
    std::string Says;
  };
  const TCase cases[] = {
      {TAudioOpenResult::NoDevice,
       "cannot record from 2: there is no such input, or no sound server or device answers" +
           advice},
      {TAudioOpenResult::FormatRefused,
       "cannot record from 2: it does not record mono 16-bit audio at 11025 samples/s" + advice},
      {TAudioOpenResult::DeviceBusy, "cannot record from 2: it is busy" + advice},
      {TAudioOpenResult::OtherError, "cannot record from 2: the audio library failed" + advice},
      // Whichever input was asked for, a server that does not answer is the news.
      {TAudioOpenResult::NoAnswer, "the sound server did not answer within 10 s"},
  };
  const TPlainSource source;
  for (const TCase& c : cases) {
    EXPECT_EQ(source.OpenFailureText(c.Result, "2"), c.Says);
  }
}

TEST(FailureText, AReadThatFailedNamesTheInputWhereThereIsOne) {
  struct TCase {
    TAudioFailure Failure;
    std::string Name;
    std::string Says;
  };
  const TCase cases[] = {
      {TAudioFailure::Removed, "Radio", "recording from Radio failed: the input was removed"},
      {TAudioFailure::Removed, "", "recording failed: the input was removed"},
      {TAudioFailure::Gone, "Radio",
       "recording from Radio failed: the device or the sound server is gone"},
      {TAudioFailure::Gone, "", "recording failed: the device or the sound server is gone"},
      {TAudioFailure::None, "", "recording failed: the device or the sound server is gone"},
      {TAudioFailure::NoAnswer, "Radio", "the sound server did not answer within 10 s"},
  };
  const TPlainSource source;
  for (const TCase& c : cases) {
    EXPECT_EQ(source.ReadFailureText(c.Failure, c.Name), c.Says);
  }
}

// A network stream tells its own reason, which only it knows.
TEST(FailureText, ANetworkStreamSaysWhyItCannotReceive) {
  TNetworkAddress address;
  std::string error;
  ASSERT_TRUE(ParseNetworkAddress("udp://127.0.0.1:0", address, error)) << error;
  const std::unique_ptr<TAudioSource> source = MakeNetworkSource(address, {});
  const TAudioOpenResult opened = source->Open(8000);
  ASSERT_EQ(opened, TAudioOpenResult::FormatRefused);
  EXPECT_EQ(source->OpenFailureText(opened, "udp://127.0.0.1:0"),
            "cannot receive from udp://127.0.0.1:0: it is converted to 11025 samples/s only");
}

}  // namespace
}  // namespace vork3
