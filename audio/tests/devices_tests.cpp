// Choosing an input by number, name or a part of its description, and the list the user sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/Devices.h"

namespace vork3 {
namespace {

// Pins how a query picks an input and how the inputs are printed, against one fixed list of five
// devices. A parameterized test runs a table of queries through ChooseDevice, and separate tests
// check the error texts and FormatDeviceList. The expected indexes and numbers depend on the order
// here, so adding or moving an entry means revising them.
const std::vector<TInputDevice> cDevices = {
    {TInputKind::SoundServer, "alsa_input.pci.analog-stereo", "Built-in Audio Analog Stereo", true},
    {TInputKind::SoundServer, "alsa_input.usb-radio.mono", "USB Audio CODEC Mono", false},
    {TInputKind::SoundServer, "alsa_output.pci.monitor", "Monitor of Built-in Audio", false},
    {TInputKind::Alsa, "default", "default", true},
    {TInputKind::Alsa, "7", "7", false},  // a name that looks like a number
};

// Expected counts from 0 while a typed number counts from 1, so query "2" expects index 1.
struct TChoice {
  const char* Query;
  int Expected;             // index, or -1
  const char* ErrorNeedle;  // for -1: a part of the error
};

class ChooseDeviceTest : public testing::TestWithParam<TChoice> {};

TEST_P(ChooseDeviceTest, PicksTheOneDeviceMeantOrSaysWhy) {
  const TChoice& choice = GetParam();
  std::string error;
  EXPECT_EQ(ChooseDevice(cDevices, choice.Query, error), choice.Expected) << error;
  if (choice.Expected >= 0) {
    EXPECT_EQ(error, "");
  } else {
    // A row expecting -1 needs a non-empty needle, since find("") succeeds on every string.
    EXPECT_NE(error.find(choice.ErrorNeedle), std::string::npos) << error;
  }
}

// "usb audio" and "built-in" are lower case on purpose: descriptions match regardless of case.
// "built-in" occurs in the first and third descriptions, hence the ambiguity.
INSTANTIATE_TEST_SUITE_P(Queries, ChooseDeviceTest,
                         testing::Values(TChoice{"2", 1, ""},  // number from the list
                                         TChoice{"alsa_input.usb-radio.mono", 1, ""},  // exact name
                                         TChoice{"usb audio", 1, ""},  // part of the description
                                         TChoice{"default", 3, ""},    // exact name over part
                                         TChoice{"7", 4, ""},  // no device 7 in the list: the name
                                         TChoice{"0", -1, "no audio input is called \"0\""},
                                         TChoice{"alsa_input", -1,
                                                 "no audio input is called"},  // names: exact only
                                         TChoice{"built-in", -1, "matches more than one"},
                                         TChoice{"", -1, "no audio input is called"}));

TEST(ChooseDevice, AnAmbiguousPartListsOnlyTheCandidates) {
  std::string error;
  ASSERT_EQ(ChooseDevice(cDevices, "Built-in", error), -1);
  EXPECT_NE(error.find("  1  alsa_input.pci.analog-stereo  \"Built-in Audio Analog Stereo\""),
            std::string::npos)
      << error;
  // The candidate keeps its number from the full list, 3 and not 2, so the user can type it as the
  // next query.
  EXPECT_NE(error.find("  3  alsa_output.pci.monitor"), std::string::npos) << error;
  EXPECT_EQ(error.find("usb-radio"), std::string::npos) << error;
}

TEST(ChooseDevice, WithNoDevicesSaysThereAreNone) {
  std::string error;
  // Even a valid-looking number gets the message about the empty list.
  EXPECT_EQ(ChooseDevice({}, "1", error), -1);
  EXPECT_NE(error.find("there is no audio input at all"), std::string::npos) << error;
}

TEST(FormatDeviceList, NumbersEveryDeviceAndMarksTheDefaults) {
  // Numbers follow the position in the list passed in, so cDevices[3] prints as 3. Its description
  // equals its name and is not repeated.
  EXPECT_EQ(FormatDeviceList({cDevices[0], cDevices[1], cDevices[3]}),
            "* 1  alsa_input.pci.analog-stereo  \"Built-in Audio Analog Stereo\"  (sound server)\n"
            "  2  alsa_input.usb-radio.mono  \"USB Audio CODEC Mono\"  (sound server)\n"
            "* 3  default  (ALSA)\n"
            "(* default input of the sound server and of ALSA)\n");
  EXPECT_NE(FormatDeviceList({}).find("No audio input found"), std::string::npos);
}

}  // namespace
}  // namespace vork3
