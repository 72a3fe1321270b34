// What the publisher sends besides the frames' delivery: each frame's payload, made from its
// record as a JSON object, the stats and the Home Assistant discovery config.
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "output/mqtt/MqttPublisher.h"

namespace vork3::mqtt {
namespace {

constexpr double cSampleRate = 11025.0;  // samples per second of the decoded audio

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string TMqttPublisher::Payload(const TFrameRecord& record) const {
  nlohmann::ordered_json object = JsonObjectOf(record);
  AddStation(object, Options_.Station, Options_.HaDiscovery);
  return DumpJson(object);
}

void TMqttPublisher::Frame(std::string_view jsonObject) {
  Publish(FramePayload(jsonObject, Options_.Station, Options_.HaDiscovery));
}

std::string TMqttPublisher::DiscoveryConfig() const {
  nlohmann::ordered_json config;
  // No name of its own: the entity takes the device's, so it is event.vork3_STATION rather than
  // one that repeats the device's name.
  config["name"] = nullptr;
  config["unique_id"] = "vork3_" + Options_.Station;
  config["state_topic"] = Topics_.Frames;
  config["event_types"] = {"frame"};
  config["availability_topic"] = Topics_.Status;
  config["payload_available"] = "online";
  config["payload_not_available"] = "offline";
  config["qos"] = Options_.Qos;
  config["device"] = {{"identifiers", {"vork3_" + Options_.Station}},
                      {"name", "vork3 " + Options_.Station},
                      {"manufacturer", "vork3"},
                      {"model", "vork3"}};
  return config.dump();
}

std::string TMqttPublisher::StatsJson(bool final) const {
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started_);
  nlohmann::ordered_json stats;
  stats["station"] = Options_.Station;
  stats["time"] = UtcNow();
  stats["input"] = Options_.Input;
  stats["uptime_s"] = std::round(uptime.count() * 10.0) / 10.0;
  stats["audio_decoded_s"] =
      std::round(static_cast<double>(Counts_->Decoded()) / cSampleRate * 10.0) / 10.0;
  stats["frames_printed"] = Counts_->Printed();
  stats["frames_filtered"] = Counts_->FilteredOut();
  stats["samples_lost"] = Counts_->Lost();
  stats["frames_published"] = Delivered_;
  stats["frames_queued"] = Queue_.size() + FramesInFlight_;
  stats["frames_dropped"] = Dropped_;
  stats["frames_refused"] = Refused_;
  stats["final"] = final;
  return stats.dump();
}

}  // namespace vork3::mqtt
