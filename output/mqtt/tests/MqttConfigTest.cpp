/*
 * Checks the settings side of MQTT publishing: broker URLs, password files, station names, client
 * ids, payloads and topics. Nothing here connects to a broker; each test calls the parsing or
 * building functions and compares their results with literal values. The password tests use real
 * files in a temporary folder, because permission bits are part of what they check. Error and
 * warning texts are checked too, for staying on one line and for leaving passwords out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "output/mqtt/MqttConfig.h"

namespace vork3::mqtt {
namespace {

struct TUrlCase {
  const char* Url;
  bool Tls;
  const char* User;
  const char* Host;
  int Port;
  const char* Prefix;
};

class BrokerUrl : public ::testing::TestWithParam<TUrlCase> {};

TEST_P(BrokerUrl, ReadsEveryPart) {
  const TUrlCase& expected = GetParam();
  std::string error;
  // Fatal on purpose, because the lines below dereference the address.
  const std::optional<TBrokerAddress> address = ParseBrokerUrl(expected.Url, error);
  ASSERT_TRUE(address) << error;
  EXPECT_EQ(address->Tls, expected.Tls);
  EXPECT_EQ(address->User, expected.User);
  EXPECT_EQ(address->Host, expected.Host);
  EXPECT_EQ(address->Port, expected.Port);
  EXPECT_EQ(address->Prefix, expected.Prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, BrokerUrl,
    ::testing::Values(TUrlCase{"mqtt://localhost", false, "", "localhost", 1883, "vork3"},
                      TUrlCase{"mqtts://broker.example", true, "", "broker.example", 8883, "vork3"},
                      TUrlCase{"MQTT://h:1884/", false, "", "h", 1884, "vork3"},
                      TUrlCase{"mqtt://ann@h/radio/site1/", false, "ann", "h", 1883, "radio/site1"},
                      TUrlCase{"mqtts://a@b.c@h:9000/p", true, "a@b.c", "h", 9000, "p"},
                      TUrlCase{"mqtt://[::1]:1999/x", false, "", "::1", 1999, "x"},
                      TUrlCase{"mqtt://[fe80::1]", false, "", "fe80::1", 1883, "vork3"}));

TEST(BrokerUrl, RefusesWhatCannotWorkAndNeverRepeatsAPassword) {
  // Ports 0 and 65536 lie just outside the valid range. The wildcards + and # may not appear in a
  // topic that is published to.
  const char* const bad[] = {
      "localhost",      "http://h",       "mqtt://",    "mqtt://:1883",  "mqtt://h:0",
      "mqtt://h:65536", "mqtt://h:port",  "mqtt://h:",  "mqtt://[::1",   "mqtt://[::1]x",
      "mqtt://@h",      "mqtt://h/a/+/b", "mqtt://h/#", "mqtt://h/$SYS", "mqtt://a b"};
  for (const char* url : bad) {
    std::string error;
    EXPECT_FALSE(ParseBrokerUrl(url, error)) << url;
    EXPECT_FALSE(error.empty()) << url;
    EXPECT_EQ(error.find('\n'), std::string::npos) << url;
  }
  std::string error;
  EXPECT_FALSE(ParseBrokerUrl("mqtt://ann:s3cret@h", error));
  EXPECT_NE(error.find("VORK3_MQTT_PASSWORD"), std::string::npos);
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

// A private folder with one password file, gone after the test.
class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/vork3-password-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    Folder_ = folder;
    Path_ = Folder_ + "/password";
  }
  // rmdir removes only an empty folder, so the file goes first.
  void TearDown() override {
    ::unlink(Path_.c_str());
    ::rmdir(Folder_.c_str());
  }
  void Write(const std::string& text, mode_t mode) {
    ::unlink(Path_.c_str());  // a file left read-only could not be written again
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes. The explicit chmod makes the mode independent of the umask.
    std::ofstream(Path_) << text;
    ASSERT_EQ(::chmod(Path_.c_str(), mode), 0);
  }
  std::string Folder_;
  std::string Path_;
};

TEST_F(PasswordFile, OtherUsersAccessIsAWarningAndThePasswordIsStillRead) {
  const struct {
    mode_t Mode;
    const char* Shown;  // in the warning; nullptr: no warning
  } cases[] = {{0600, nullptr},       {0400, nullptr},       {0700, nullptr},
               {0640, "(mode 0640)"}, {0604, "(mode 0604)"}, {0644, "(mode 0644)"},
               {0620, "(mode 0620)"}};
  for (const auto& c : cases) {
    // Only the first line is the password, and its CR LF ending must not become part of it.
    Write("right\r\nsecond line\n", c.Mode);
    std::string error;
    std::string warning;
    EXPECT_EQ(ReadPasswordFile(Path_, error, warning), "right") << std::oct << c.Mode << error;
    EXPECT_EQ(!warning.empty(), c.Shown != nullptr) << std::oct << c.Mode << ": " << warning;
    if (c.Shown != nullptr) {
      EXPECT_NE(warning.find(c.Shown), std::string::npos) << warning;
      EXPECT_NE(warning.find("chmod 600 " + Path_), std::string::npos) << warning;
      EXPECT_EQ(warning.find("right"), std::string::npos) << warning;
      EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
    }
  }
}

TEST_F(PasswordFile, AnEmptyFileIsAnEmptyPasswordAndAMissingOneAnError) {
  Write("", 0600);
  std::string error;
  std::string warning;
  EXPECT_EQ(ReadPasswordFile(Path_, error, warning), "");
  ::unlink(Path_.c_str());
  // nullopt keeps an unreadable file apart from an empty password, which is a valid value.
  EXPECT_EQ(ReadPasswordFile(Path_, error, warning), std::nullopt);
  EXPECT_EQ(error, "cannot read the MQTT password file " + Path_ + ": No such file or directory");
}

TEST(BrokerUrl, HostAndPortBracketsIpv6) {
  std::string error;
  // The parsed host is "::1" without brackets; they have to return here, or the port could not be
  // told from the address.
  EXPECT_EQ(HostAndPort(*ParseBrokerUrl("mqtt://[::1]:7", error)), "[::1]:7");
  EXPECT_EQ(HostAndPort(*ParseBrokerUrl("mqtts://h", error)), "h:8883");
}

TEST(Station, NamesAreCleanedOrRefused) {
  EXPECT_EQ(CleanStationName("radio-1.lan"), "radio-1.lan");
  // Characters that are not allowed are dropped, not replaced; if none remain, the name falls back
  // to "vork3".
  EXPECT_EQ(CleanStationName("my host/#+ä"), "myhost");
  EXPECT_EQ(CleanStationName("#+/"), "vork3");
  EXPECT_EQ(CleanStationName(std::string(100, 'a')).size(), 64u);
  // The default may differ between machines, so only its validity is checked.
  EXPECT_TRUE(IsStationName(DefaultStationName()));
  EXPECT_TRUE(IsStationName("North_1.a-b"));
  for (const char* name : {"", "a b", "a/b", "a+", "#", "é"})
    EXPECT_FALSE(IsStationName(name)) << name;
  EXPECT_FALSE(IsStationName(std::string(65, 'a')));
}

TEST(Station, ClientIdsDifferBetweenCalls) {
  std::set<std::string> ids;
  for (int k = 0; k < 20; ++k)
    ids.insert(MakeClientId("north"));
  // The set merges equal ids, so 20 entries mean that 20 calls gave 20 different ones.
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.begin()->rfind("north-", 0), 0u);
}

TEST(Payload, AddsStationAndEventTypeToTheObject) {
  EXPECT_EQ(FramePayload(R"({"line":"01 : 7"})", "north", false),
            R"({"line":"01 : 7","station":"north"})");
  EXPECT_EQ(FramePayload(R"({"a":1})", "s", true), R"({"a":1,"station":"s","event_type":"frame"})");
  // An empty object must not get a comma before its first member.
  EXPECT_EQ(FramePayload("{}", "s", false), R"({"station":"s"})");
}

TEST(Topics, FollowPrefixAndStation) {
  std::string error;
  const TTopics topics = MakeTopics(*ParseBrokerUrl("mqtt://h/radio/site", error), "north.1");
  EXPECT_EQ(topics.Frames, "radio/site/north.1/frames");
  EXPECT_EQ(topics.Status, "radio/site/north.1/status");
  EXPECT_EQ(topics.Stats, "radio/site/north.1/stats");
  // The discovery topic ignores the URL's prefix, and the dot of "north.1" becomes an underscore.
  EXPECT_EQ(topics.Discovery, "homeassistant/event/vork3_north_1/config");
}

}  // namespace
}  // namespace vork3::mqtt
