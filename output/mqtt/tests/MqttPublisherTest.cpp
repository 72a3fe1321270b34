// The publisher against a private broker: order, reconnects, the bounded queue, logins and the
// messages around the frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "output/Outputs.h"
#include "output/mqtt/MqttPublisher.h"
#include "output/mqtt/MqttSink.h"
#include "output/mqtt/tests/TestBroker.h"

namespace vork3::mqtt {
namespace {

using testing::TMessage;
using testing::TSubscriber;
using testing::TTestBroker;
using namespace std::chrono_literals;

constexpr auto cPatience = 20s;  // generous: the sanitizer builds are slow

// Only the number after "0110 : " differs between frames; Numbers reads it back from there.
std::string FrameJson(int number) {
  return R"({"line":"0110 : )" + std::to_string(number) + R"(","position":"00:00:01.000"})";
}

// The frame numbers in the payloads on the frames topic, in the order they arrived.
std::vector<int> Numbers(const std::vector<std::string>& payloads) {
  std::vector<int> numbers;
  for (const std::string& payload : payloads) {
    const auto object = nlohmann::json::parse(payload);
    // Skips the seven characters of "0110 : ", so "0110 : 42" gives 42.
    numbers.push_back(std::stoi(object["line"].get<std::string>().substr(7)));
  }
  return numbers;
}

// Every frame 0..count-1, in order; a frame sent again after a reconnect (QoS 1 delivers at
// least once) may repeat, but never goes back before a later one.
::testing::AssertionResult InOrder(const std::vector<int>& numbers, int count) {
  // `next` is the lowest number not seen yet. After 0 to 4 it is 5: a repeated 2 is accepted and
  // leaves it at 5, while a 7 fails because 5 and 6 are missing.
  int next = 0;
  for (const int number : numbers) {
    // A repeat may lie at most 1000 behind, the size of the publisher's in-flight window, since
    // only unacknowledged frames are sent again.
    if (number == next) {
      ++next;
    } else if (number > next || number < next - 1000) {
      return ::testing::AssertionFailure()
             << "frame " << number << " arrived when " << next << " was due";
    }
  }
  // Catches frames missing at the end, which the loop cannot notice: without a later number there
  // is no gap to see.
  if (next != count) return ::testing::AssertionFailure() << "only " << next << " frames";
  return ::testing::AssertionSuccess();
}

// Collects the publisher's lines for standard error.
struct TLines {
  // The publisher reports from its own threads while the test may be reading, so both sides take
  // this lock.
  std::mutex Mutex;
  std::vector<std::string> Lines;
  // The returned function keeps a pointer to this object, so the TLines must outlive the
  // publisher. The tests declare it first, which destroys it last.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      const std::lock_guard lock(Mutex);
      Lines.push_back(line);
    };
  }
  // Returns a copy, so the caller can look through the lines without holding the lock.
  std::vector<std::string> Get() {
    const std::lock_guard lock(Mutex);
    return Lines;
  }
};

// Settings shared by most tests. With station "north" and no prefix in the URL, the topics are
// vork3/north/frames, /status and /stats. StatsInterval keeps its default of 60 s, so a short test
// normally sees just the stats that Finish sends.
TPublisherOptions Options(const TTestBroker& broker, TLines& lines, int qos = 1) {
  std::string error;
  TPublisherOptions options;
  options.Address = *ParseBrokerUrl(broker.Url(), error);
  options.Station = "north";
  options.Qos = qos;
  options.Input = "test";
  options.Report = lines.Sink();
  return options;
}

class Qos : public ::testing::TestWithParam<int> {};

TEST_P(Qos, EveryFrameArrivesInOrderBetweenOnlineAndOffline) {
  TTestBroker broker;
  // Subscribed before the publisher starts, so that the "online" message is seen as well as
  // "offline".
  TSubscriber subscriber(broker.Port(), "vork3/north/#");
  TLines lines;
  TMqttPublisher publisher(Options(broker, lines, GetParam()));
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  constexpr int cFrames = 3000;
  for (int k = 0; k < cFrames; ++k)
    publisher.Frame(FrameJson(k));
  // Counted once by hand although 3000 frames are published: frames_printed must come from the
  // shared totals, not from the number of calls to Frame.
  publisher.Counts().AddPrinted();
  const TPublishResult result = publisher.Finish(cPatience);
  EXPECT_EQ(result.Frames, cFrames);
  EXPECT_EQ(result.Delivered, cFrames);
  EXPECT_EQ(result.Undelivered, 0u);
  EXPECT_FALSE(result.Failed);

  // Finish returns when the publisher is done, but the subscriber may still be receiving.
  // "offline" is sent after the frames and the last stats, so its arrival marks the end of what
  // can be checked.
  ASSERT_TRUE(subscriber.WaitFor(
      [](const std::vector<TMessage>& messages) {
        return !messages.empty() && messages.back().Payload == "offline";
      },
      cPatience));
  const std::vector<std::string> frames = subscriber.On("vork3/north/frames");
  EXPECT_TRUE(InOrder(Numbers(frames), cFrames));
  EXPECT_EQ(nlohmann::json::parse(frames.front())["station"], "north");
  EXPECT_EQ(subscriber.On("vork3/north/status"), (std::vector<std::string>{"online", "offline"}));
  const auto stats = nlohmann::json::parse(subscriber.On("vork3/north/stats").back());
  EXPECT_EQ(stats["frames_printed"], 1);
  EXPECT_EQ(stats["frames_queued"], 0);
  EXPECT_EQ(stats["frames_dropped"], 0);
  EXPECT_EQ(stats["input"], "test");
  EXPECT_TRUE(lines.Get().empty());
}

// With QoS 0 there is no acknowledgement, and Delivered then counts frames sent; the expected
// numbers are the same at all three levels.
INSTANTIATE_TEST_SUITE_P(Levels, Qos, ::testing::Values(0, 1, 2));

// A broker that may not take the frames acknowledges each with a refusal: none counts as
// delivered, the first is named in one line, and the end fails.
class RefusedFrames : public ::testing::TestWithParam<int> {};

TEST_P(RefusedFrames, AreCountedNamedOnceAndFailTheEnd) {
  // The access list lets status and stats through in both directions but makes the frames topic
  // read-only. The login therefore succeeds and the subscriber may listen, while each published
  // frame is refused.
  TTestBroker broker("", "", false,
                     "topic readwrite vork3/north/status\n"
                     "topic readwrite vork3/north/stats\n"
                     "topic read vork3/north/frames\n");
  TSubscriber subscriber(broker.Port(), "vork3/north/#");
  TLines lines;
  TMqttPublisher publisher(Options(broker, lines, GetParam()));
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  constexpr int cFrames = 40;
  for (int k = 0; k < cFrames; ++k)
    publisher.Frame(FrameJson(k));
  const TPublishResult result = publisher.Finish(cPatience);
  EXPECT_EQ(result.Frames, cFrames);
  EXPECT_EQ(result.Refused, cFrames);
  EXPECT_EQ(result.Delivered, 0u);
  // Refused frames are part of Undelivered, so the same 40 frames appear in both numbers.
  EXPECT_EQ(result.Undelivered, cFrames);
  EXPECT_FALSE(result.Failed);  // the login was fine
  const std::vector<std::string> said = lines.Get();
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_EQ(said[0], "the MQTT broker 127.0.0.1:" + std::to_string(broker.Port()) +
                         " refused the frames on vork3/north/frames: not authorized");

  ASSERT_TRUE(subscriber.WaitFor(
      [](const std::vector<TMessage>& messages) {
        return !messages.empty() && messages.back().Payload == "offline";
      },
      cPatience));
  EXPECT_TRUE(subscriber.On("vork3/north/frames").empty());
  const auto stats = nlohmann::json::parse(subscriber.On("vork3/north/stats").back());
  EXPECT_EQ(stats["frames_refused"], cFrames);
  EXPECT_EQ(stats["frames_published"], 0);
  // A refusal is a final answer: the frame leaves the in-flight set and is not queued again, so
  // nothing is left waiting.
  EXPECT_EQ(stats["frames_queued"], 0);
}

// QoS 0 is left out because the broker sends no acknowledgement there that could carry a refusal.
INSTANTIATE_TEST_SUITE_P(AcknowledgedLevels, RefusedFrames, ::testing::Values(1, 2));

// Two publishers with one client id take the connection from each other, so each connection
// breaks soon after it is made: that is one outage, said once, with a growing backoff.
TEST(Publisher, ABrokerThatKeepsDroppingTheConnectionIsOneOutage) {
  TTestBroker broker;
  TLines firstLines;
  TLines secondLines;
  TPublisherOptions first = Options(broker, firstLines);
  first.ClientId = "twin";
  TPublisherOptions second = Options(broker, secondLines);
  second.ClientId = "twin";
  TMqttPublisher one(first);
  TMqttPublisher two(second);
  std::string error;
  ASSERT_TRUE(one.Start(error)) << error;
  ASSERT_TRUE(two.Start(error)) << error;
  // Long enough for the two clients to push each other out several times, even though the backoff
  // starts at 1 s and grows.
  std::this_thread::sleep_for(7s);
  (void)one.Finish(100ms);
  (void)two.Finish(100ms);
  for (TLines* lines : {&firstLines, &secondLines}) {
    const std::vector<std::string> said = lines->Get();
    // One line for the outage and at most one for the return, however often the connection changed
    // hands. A line for each break would exceed this.
    EXPECT_LE(said.size(), 2u) << ::testing::PrintToString(said);
  }
  // They did take the connection from each other.
  EXPECT_FALSE(firstLines.Get().empty() && secondLines.Get().empty());
}

// Live listening asks for a line when the broker first takes the connection: one, however
// long the run.
TEST(Publisher, SaysTheFirstConnectionOnceWhenAskedTo) {
  TTestBroker broker;
  TSubscriber subscriber(broker.Port(), "vork3/north/#");
  TLines lines;
  TPublisherOptions options = Options(broker, lines);
  options.SayConnected = true;
  TMqttPublisher publisher(options);
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  for (int k = 0; k < 3; ++k)
    publisher.Frame(FrameJson(k));
  EXPECT_EQ(publisher.Finish(cPatience).Delivered, 3u);
  const std::vector<std::string> said = lines.Get();
  // The three delivered frames and the goodbye add no lines of their own; the connection is the
  // only thing reported.
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_TRUE(said[0].starts_with("connected to the MQTT broker ")) << said[0];
  EXPECT_TRUE(said[0].ends_with(":" + std::to_string(broker.Port()))) << said[0];
}

TEST(Publisher, QueuesThroughAnOutageAndDeliversInOrderAfterward) {
  TTestBroker broker("", "", true);
  TSubscriber subscriber(broker.Port(), "vork3/north/frames", "persistent-listener");
  TLines lines;
  TMqttPublisher publisher(Options(broker, lines));
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  constexpr int cFrames = 600;
  int sent = 0;
  // The 600 frames fall into three parts: 0 to 199 while connected, 200 to 399 while the broker is
  // away, and 400 to 599 after its restart.
  for (; sent < cFrames / 3; ++sent)
    publisher.Frame(FrameJson(sent));
  // Frames must be flowing before the broker stops. Otherwise this would test a late first
  // connection instead of a lost one.
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.size() >= 50; }, cPatience));
  broker.Stop();
  // Frames given while the broker is away, some in the library's hands when it went.
  for (; sent < 2 * cFrames / 3; ++sent) {
    publisher.Frame(FrameJson(sent));
    // Four short pauses, at 200, 250, 300 and 350, spread the frames over the time in which the
    // publisher notices the loss.
    if (sent % 50 == 0) std::this_thread::sleep_for(10ms);
  }
  // Longer than the initial backoff of 1 s, so that the outage outlasts a quick reconnect.
  std::this_thread::sleep_for(1500ms);
  broker.Start();
  for (; sent < cFrames; ++sent)
    publisher.Frame(FrameJson(sent));
  const TPublishResult result = publisher.Finish(cPatience);
  // Everything was acknowledged to the publisher, including what was in flight when the broker
  // stopped. What the subscriber received is checked separately below.
  EXPECT_EQ(result.Undelivered, 0u);
  ASSERT_TRUE(subscriber.WaitFor(
      [](const auto& m) {
        // Waits for frame 599 itself, not for 600 messages: frames sent again would reach that
        // count too early. back() needs at least one message, which the earlier wait for 50
        // ensures.
        return Numbers([&] {
                 std::vector<std::string> p;
                 for (const auto& x : m)
                   p.push_back(x.Payload);
                 return p;
               }())
                   .back() == cFrames - 1;
      },
      cPatience));
  EXPECT_TRUE(InOrder(Numbers(subscriber.On("vork3/north/frames")), cFrames));
  const std::vector<std::string> said = lines.Get();
  // One line for the loss and one for the return; failed attempts in between add none.
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  EXPECT_EQ(
      said[0].rfind("MQTT broker 127.0.0.1:" + std::to_string(broker.Port()) + " unreachable (", 0),
      0u)
      << said[0];
  EXPECT_NE(said[0].find("); frames are queued"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("is back"), std::string::npos) << said[1];
}

TEST(Publisher, AFullQueueDropsTheOldestAndSaysSoOnce) {
  // No broker is started on this port, so connections are refused and the frames can only pile up
  // in the queue.
  const int port = testing::FreePort();
  TLines lines;
  TPublisherOptions options;
  std::string error;
  options.Address = *ParseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(port), error);
  options.Station = "north";
  options.QueueLimit = 10;
  options.Report = lines.Sink();
  TMqttPublisher publisher(options);
  ASSERT_TRUE(publisher.Start(error)) << error;
  for (int k = 0; k < 25; ++k)
    publisher.Frame(FrameJson(k));
  // The patience runs out here because no connection ever comes up. The wait also leaves time for
  // the outage to be reported.
  const TPublishResult result = publisher.Finish(1500ms);
  EXPECT_EQ(result.Frames, 25u);
  EXPECT_EQ(result.Delivered, 0u);
  // With room for 10 of the 25 frames, 15 are dropped. Undelivered counts those and the 10 still
  // queued, which makes 25.
  EXPECT_EQ(result.Dropped, 15u);
  EXPECT_EQ(result.Undelivered, 25u);
  const std::vector<std::string> said = lines.Get();
  // One line for the outage and one for the overflow, in either order.
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  // The overflow is reported from the calls to Frame and the outage from the network side, so
  // their order is not fixed; joining the lines lets each be searched for without regard to it.
  const std::string both = said[0] + "\n" + said[1];
  EXPECT_NE(both.find("unreachable (connection refused); frames are queued"), std::string::npos)
      << both;
  EXPECT_NE(both.find("is full (10 frames); the oldest frames are dropped"), std::string::npos)
      << both;
}

TEST(Publisher, FramesFromBeforeTheBrokerStartedAreDelivered) {
  TTestBroker broker;
  broker.Stop();
  TLines lines;
  TMqttPublisher publisher(Options(broker, lines));
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  for (int k = 0; k < 100; ++k)
    publisher.Frame(FrameJson(k));
  // Gives the first connection attempt time to fail before the broker starts, which is why an
  // outage line and a return line are expected below.
  std::this_thread::sleep_for(300ms);
  broker.Start();
  TSubscriber subscriber(broker.Port(), "vork3/north/frames");
  const TPublishResult result = publisher.Finish(cPatience);
  // Relies on the broker's acknowledgements, since a subscriber that connects after the restart
  // could miss the first frames.
  EXPECT_EQ(result.Delivered, 100u);
  EXPECT_EQ(result.Undelivered, 0u);
  EXPECT_EQ(lines.Get().size(), 2u) << ::testing::PrintToString(lines.Get());
}

TEST(Publisher, AWrongPasswordIsOneLineAndFailure) {
  TTestBroker broker("ann", "right");
  TLines lines;
  TPublisherOptions options = Options(broker, lines);
  options.Address.User = "ann";
  options.Password = "not-9-right";
  TMqttPublisher publisher(options);
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  for (int k = 0; k < 5; ++k)
    publisher.Frame(FrameJson(k));
  const auto start = std::chrono::steady_clock::now();
  const TPublishResult result = publisher.Finish(cPatience);
  // The bound is half of the patience, so passing it shows that Finish returned because of the
  // refusal and not because its time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // a refusal ends the wait
  EXPECT_TRUE(result.Failed);
  EXPECT_EQ(result.Delivered, 0u);
  const std::vector<std::string> said = lines.Get();
  // Five queued frames and a refused login still make a single line; the refusal is not repeated
  // for each frame or by further attempts.
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_NE(said[0].find("refused the login"), std::string::npos) << said[0];
  // The password must not leak into the report, which goes to standard error in a normal run.
  EXPECT_EQ(said[0].find("not-9-right"), std::string::npos) << said[0];
}

// A user without a password is told how to give one, not that the password was wrong.
TEST(Publisher, ARefusedLoginWithoutAPasswordSaysHowToGiveOne) {
  TTestBroker broker("ann", "right");
  TLines lines;
  TPublisherOptions options = Options(broker, lines);
  options.Address.User = "ann";
  TMqttPublisher publisher(options);
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  publisher.Frame(FrameJson(0));
  const TPublishResult result = publisher.Finish(cPatience);
  EXPECT_TRUE(result.Failed);
  const std::vector<std::string> said = lines.Get();
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_NE(said[0].find("refused the login: no password was given"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("VORK3_MQTT_PASSWORD"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("--mqtt-password-file"), std::string::npos) << said[0];
  // The ordinary text for a bad login would mislead here, as there was no password to be wrong.
  EXPECT_EQ(said[0].find("wrong user name or password"), std::string::npos) << said[0];
}

// The counterpart of the two refusals above: with the same broker settings, correct credentials
// deliver the frame. No line is expected, because a first connection is reported only with
// SayConnected.
TEST(Publisher, TheRightPasswordLogsIn) {
  TTestBroker broker("ann", "right");
  TLines lines;
  TPublisherOptions options = Options(broker, lines);
  options.Address.User = "ann";
  options.Password = "right";
  TMqttPublisher publisher(options);
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  publisher.Frame(FrameJson(0));
  const TPublishResult result = publisher.Finish(cPatience);
  EXPECT_EQ(result.Delivered, 1u);
  EXPECT_TRUE(lines.Get().empty()) << ::testing::PrintToString(lines.Get());
}

TEST(Publisher, HomeAssistantFindsARetainedEventEntity) {
  TTestBroker broker;
  TLines lines;
  TPublisherOptions options = Options(broker, lines);
  options.HaDiscovery = true;
  {
    TMqttPublisher publisher(options);
    std::string error;
    ASSERT_TRUE(publisher.Start(error)) << error;
    publisher.Frame(FrameJson(0));
    // Finish and the end of this block complete the goodbye before the late subscriber connects,
    // so it can see only what the broker retained.
    EXPECT_EQ(publisher.Finish(cPatience).Delivered, 1u);
  }
  // A subscriber that comes later still finds the config and the station's state.
  TSubscriber late(broker.Port(), "#");
  // Waits for the two retained messages checked below, the discovery config and the status.
  ASSERT_TRUE(late.WaitFor([](const auto& m) { return m.size() >= 2; }, cPatience));
  const std::vector<std::string> configs = late.On("homeassistant/event/vork3_north/config");
  ASSERT_EQ(configs.size(), 1u);
  const auto config = nlohmann::json::parse(configs[0]);
  EXPECT_EQ(config["state_topic"], "vork3/north/frames");
  EXPECT_EQ(config["event_types"], nlohmann::json::array({"frame"}));
  EXPECT_EQ(config["availability_topic"], "vork3/north/status");
  EXPECT_EQ(config["payload_available"], "online");
  EXPECT_EQ(config["payload_not_available"], "offline");
  EXPECT_EQ(config["unique_id"], "vork3_north");
  EXPECT_EQ(config["device"]["identifiers"][0], "vork3_north");
  // A null name (not a missing one) makes the entity the device's own, event.vork3_north.
  ASSERT_TRUE(config.contains("name"));
  // The check for the key has to come first: for a const object, nlohmann::json leaves operator[]
  // with a missing key undefined.
  EXPECT_TRUE(config["name"].is_null()) << config["name"];
  EXPECT_EQ(config["device"]["name"], "vork3 north");
  // A broker keeps one retained message per topic, so "offline" has replaced the earlier "online".
  EXPECT_EQ(late.On("vork3/north/status"), std::vector<std::string>{"offline"});
  EXPECT_TRUE(late.On("vork3/north/frames").empty());  // frames are not retained
}

TEST(Publisher, StatsComeAtEachIntervalWithTheTotals) {
  TTestBroker broker;
  TSubscriber subscriber(broker.Port(), "vork3/north/stats");
  TLines lines;
  TPublisherOptions options = Options(broker, lines);
  options.StatsInterval = 100ms;
  TMqttPublisher publisher(options);
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  // Three seconds of audio at 11025 samples per second, which must appear as 3.0 in the stats.
  publisher.Counts().AddDecoded(11025 * 3);
  publisher.Counts().AddFilteredOut();
  publisher.Counts().AddLost(7);
  // Two messages before Finish is called can only come from the interval, and show that it
  // repeats.
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.size() >= 2; }, cPatience));
  (void)publisher.Finish(cPatience);
  ASSERT_TRUE(subscriber.WaitFor(
      [](const auto& m) { return nlohmann::json::parse(m.back().Payload)["final"] == true; },
      cPatience));
  // The totals are read from the final message. An earlier one may have been sent before the
  // counts above were added.
  const auto last = nlohmann::json::parse(subscriber.On("vork3/north/stats").back());
  EXPECT_EQ(last["audio_decoded_s"], 3.0);
  EXPECT_EQ(last["frames_filtered"], 1);
  EXPECT_EQ(last["samples_lost"], 7);
  EXPECT_GE(last["uptime_s"].get<double>(), 0.0);
  EXPECT_EQ(last["station"], "north");
}

// A published frame is the line --json writes for it with the station added, and the stats'
// totals are the summary's: one record and one count per frame serve every output.
TEST(Publisher, FramesAreTheJsonLinesAndTheStatsTheSummarysTotals) {
  TTestBroker broker;
  TSubscriber subscriber(broker.Port(), "vork3/north/#");
  TLines lines;
  // The minimum quality of 0.7 filters out the second of the three frames below, whose quality is
  // 0.3.
  TRunOutputs run({.Json = true, .MinQuality = 0.7f, .SignalFigures = true});
  TPublisherOptions options = Options(broker, lines);
  options.HaDiscovery = true;
  // The publisher keeps this pointer and reads the totals for its stats, so `run` must outlive it;
  // it is declared first for that reason.
  options.Counts = &run.Counts();
  TMqttPublisher publisher(options);
  std::string error;
  ASSERT_TRUE(publisher.Start(error)) << error;
  TPublisherTarget target(publisher);
  // Adds the publisher as a further output of the run. The payloads pass through the `inOrder`
  // target that the run supplies, and `target` finally puts them in the publisher's queue.
  run.AddFurther(
      [&publisher](TLineTarget& inOrder, bool endOnFailure) {
        return std::make_unique<TMqttOutput>(publisher, inOrder, endOnFailure);
      },
      target);
  // Stands in for standard output and collects the JSON lines, to be compared with the published
  // payloads.
  struct TText final : TLineTarget {
    std::vector<std::string> Lines;
    void Line(const std::string& text) override { Lines.push_back(text); }
    bool Failed() const override { return false; }
  } text;
  const auto input = run.ForInput(TTimeSource::Recording, "in.raw", &text, nullptr, false);
  const std::string line = "01101001110100101101011000111010 : 7134-6B";
  const std::string noPrefix;
  const float qualities[] = {0.9f, 0.3f, 0.8f};
  for (int k = 0; k < 3; ++k) {
    TFrameFacts facts;
    facts.EndSample = 11025u * static_cast<unsigned>(k + 1);
    facts.Symbols = 32;
    facts.Quality = qualities[k];
    // Only the third frame has signal figures. Of the two frames that are kept, one has them and
    // one does not, so both forms of the JSON are compared.
    if (k == 2) facts.Signal = TSignalFigures{-6.25f, 30.0f, 12.5f};
    input->Recorder().Frame(TDecodedFrame{line, facts, std::nullopt, noPrefix});
  }
  // 22050 samples at 11025 per second, the 2.0 s expected in the stats.
  input->Recorder().Decoded(11025 * 2, nullptr);
  (void)publisher.Finish(cPatience);
  ASSERT_TRUE(subscriber.WaitFor(
      [](const std::vector<TMessage>& messages) {
        return !messages.empty() && messages.back().Payload == "offline";
      },
      cPatience));

  const std::vector<std::string> frames = subscriber.On("vork3/north/frames");
  ASSERT_EQ(text.Lines.size(), 2u);
  // Stops the test on a difference in length, since the loop uses one index for both lists.
  ASSERT_EQ(frames.size(), text.Lines.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const std::string& json = text.Lines[k];
    // Removes the closing brace of the text line and appends the added members. For {"a":1} this
    // gives {"a":1,"station":"north","event_type":"frame"}, so the rest must match byte for byte.
    EXPECT_EQ(frames[k],
              json.substr(0, json.size() - 1) + R"(,"station":"north","event_type":"frame"})");
  }
  const TLogSummary summary = run.Counts().Summary();
  const auto stats = nlohmann::json::parse(subscriber.On("vork3/north/stats").back());
  EXPECT_EQ(stats["final"], true);
  EXPECT_EQ(stats["frames_printed"], summary.Printed);
  EXPECT_EQ(stats["frames_filtered"], summary.FilteredOut);
  EXPECT_EQ(stats["audio_decoded_s"], 2.0);
  // Fixed numbers as well as the comparison above, which would also hold if both sides were
  // equally wrong.
  EXPECT_EQ(summary.Printed, 2u);
  EXPECT_EQ(summary.FilteredOut, 1u);
}

}  // namespace
}  // namespace vork3::mqtt
