#pragma once

// Publishes decoded frames to an MQTT broker, apart from the decoding: the frame path only
// puts a frame in a bounded queue, and threads of the publisher's own hand the frames to the
// client library in order, keep the connection, and reconnect when the broker goes away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "output/FrameCounts.h"
#include "output/FrameRecord.h"
#include "output/mqtt/MqttConfig.h"

struct mosquitto;
struct mqtt5__property;

namespace vork3::mqtt {

// Frames kept while the broker is away: at ~250 bytes each, about 25 MB at most. Over an
// hour of frames of a busy channel.
inline constexpr std::size_t cQueueLimit = 100000;
// Frames sent but not yet acknowledged. Wide enough that a backlog is sent in a few round
// trips per thousand frames; the broker accepts any number from a client.
inline constexpr int cInFlightWindow = 1000;
// With QoS 2 a broker holds each message until its release; Mosquitto takes 20 at once and
// lets more than that arrive out of order.
inline constexpr int cExactlyOnceWindow = 20;
inline constexpr int cKeepAliveSeconds = 10;  // a dead link is seen in 15 s
inline constexpr auto cStatsInterval = std::chrono::seconds(60);
inline constexpr auto cLongestBackoff = std::chrono::seconds(10);  // between reconnects
// Once the frames are in, how long the last stats and "offline" may take.
inline constexpr auto cGoodbyePatience = std::chrono::seconds(2);

struct TPublisherOptions {
  TBrokerAddress Address;
  std::optional<std::string> Password;  // with Address.User
  std::string CaFile;                   // mqtts://: empty for the system's authorities
  int Qos = 1;
  std::string ClientId;  // empty: MakeClientId(Station)
  std::string Station;
  bool HaDiscovery = false;  // publish the Home Assistant config, frames get "event_type"
  std::string Input;         // what is decoded, named in the stats
  // The run's totals, which the stats report; nullptr for totals of the publisher's own.
  TFrameCounts* Counts = nullptr;
  int KeepAliveSeconds = cKeepAliveSeconds;
  std::size_t QueueLimit = cQueueLimit;
  std::chrono::milliseconds StatsInterval = cStatsInterval;
  // One line for standard error, without "vork3: " and the newline; empty writes it there.
  std::function<void(const std::string&)> Report;
  // Say the first connection too (live listening, where nothing else shows the link works);
  // losses and returns are said whatever this is.
  bool SayConnected = false;
};

// How publishing ended.
struct TPublishResult {
  std::uint64_t Frames = 0;       // frames given to Frame
  std::uint64_t Delivered = 0;    // acknowledged by the broker (sent, with QoS 0)
  std::uint64_t Undelivered = 0;  // still queued or unacknowledged at the end, or dropped
  std::uint64_t Dropped = 0;      // of those, dropped because the queue was full
  std::uint64_t Refused = 0;      // of those, refused by the broker (not authorized, ...)
  bool Failed = false;            // the broker refused the login or the TLS handshake
};

class TMqttPublisher {
 public:
  explicit TMqttPublisher(TPublisherOptions options);
  // Disconnects at once, without waiting for the queue; Finish waits.
  ~TMqttPublisher();
  TMqttPublisher(const TMqttPublisher&) = delete;
  TMqttPublisher& operator=(const TMqttPublisher&) = delete;

  // Sets up the client (login, TLS, last will) and starts connecting in the background.
  // False, with `error` set to one sentence, for a setting that can never work.
  bool Start(std::string& error);

  // The payload of a frame: the JSON object --json writes for its record, with "station"
  // (and "event_type") added.
  std::string Payload(const TFrameRecord& record) const;
  // Queues a payload made by Payload. Only queues: never waits for the broker. Thread-safe.
  void Publish(std::string payload);
  // A frame's JSON object as text; "station" (and "event_type") are added and it is queued
  // as Publish does.
  void Frame(std::string_view jsonObject);

  // The totals the stats report: TPublisherOptions::Counts, or the publisher's own.
  TFrameCounts& Counts() { return *Counts_; }

  // The broker refused the login or the TLS handshake: nothing will be published. Lock-free,
  // for the decoding loop.
  bool Failed() const { return FailedFlag_.load(cRelaxed); }

  // Waits until every frame is acknowledged, the broker refused, or `patience` has passed;
  // then publishes the last stats and "offline" and disconnects. Call once, at the end.
  TPublishResult Finish(std::chrono::milliseconds patience);

  const TTopics& Topics() const { return Topics_; }
  const TBrokerAddress& Address() const { return Options_.Address; }
  // The Home Assistant discovery config (JSON), published retained with --ha-discovery.
  std::string DiscoveryConfig() const;

 private:
  static constexpr std::memory_order cRelaxed = std::memory_order_relaxed;

  static void OnConnect(mosquitto*, void* self, int code);
  static void OnDisconnect(mosquitto*, void* self, int code);
  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);

  void NetworkLoop();
  void PumpLoop();
  void Outage(const std::string& reason);
  void Fail(const std::string& line);
  void Say(const std::string& line) const;
  // Hands a message other than a frame to the library; with `lock` held.
  void PublishControl(std::unique_lock<std::mutex>& lock, const std::string& topic,
                      const std::string& payload, bool retain);
  // Notes that message `mid` awaits its acknowledgement; with the lock held.
  void Track(int mid, bool frame);
  // Counts an acknowledged frame as delivered or refused; with the lock held. Whether it is
  // the first refusal, which is reported.
  bool Acknowledged(int reason);
  std::string StatsJson(bool final) const;  // with the lock held
  std::size_t Window() const;
  void Stop();

  TPublisherOptions Options_;
  TTopics Topics_;
  std::string HostPort_;
  mosquitto* Client_ = nullptr;
  const std::chrono::steady_clock::time_point Started_ = std::chrono::steady_clock::now();

  TFrameCounts OwnCounts_;
  TFrameCounts* Counts_ = Options_.Counts != nullptr ? Options_.Counts : &OwnCounts_;
  std::atomic<bool> FailedFlag_{false};  // Failed_, readable without the lock

  mutable std::mutex Mutex_;
  std::condition_variable Changed_;  // any of the state below changed
  std::deque<std::string> Queue_;    // frames not yet given to the library, oldest first
  // Messages given to the library and not yet acknowledged: whether each is a frame.
  std::unordered_map<int, bool> InFlight_;
  // Acknowledged before Track saw their id: the broker's reason code for each.
  std::unordered_map<int, int> EarlyAcks_;
  std::size_t FramesInFlight_ = 0;
  std::size_t Handing_ = 0;  // frames out of the queue that the pump is giving the library
  bool Connected_ = false;
  // After a reconnect the library resends what was in flight; new frames wait for those, so
  // that the broker receives every frame in order.
  bool Resending_ = false;
  bool Failed_ = false;
  bool OutageReported_ = false;
  bool BackReported_ = false;  // "is back" was said for the outage of OutageReported_
  // When the connection came up: one that breaks soon after is the same outage, so that a
  // broker that drops every connection is one line, and the backoff keeps growing.
  std::optional<std::chrono::steady_clock::time_point> ConnectedAt_;
  bool ModernProtocol_ = true;  // MQTT 5, which shows refusals; 3.1.1 if the broker refuses it
  bool FallBack_ = false;       // reconnect at once with 3.1.1
  std::string FirstRefusal_;    // the reason of the first refused frame
  bool EverConnected_ = false;  // for the one line of the first connection
  bool OverflowReported_ = false;
  bool StopPump_ = false;
  bool StopNetwork_ = false;
  std::chrono::seconds Backoff_{1};
  std::uint64_t Frames_ = 0;
  std::uint64_t Delivered_ = 0;
  std::uint64_t Dropped_ = 0;
  std::uint64_t Refused_ = 0;
  std::thread Network_;
  std::thread Pump_;
  bool Finished_ = false;
};

}  // namespace vork3::mqtt
