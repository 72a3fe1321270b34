#include "output/mqtt/MqttPublisher.h"

#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/Report.h"

namespace vork3::mqtt {
namespace {

constexpr int cLoopTimeoutMs = 1000;     // the network thread looks at its stop flag this often
constexpr double cSampleRate = 11025.0;  // samples per second of the decoded audio
// Once the frames are in, how long the last stats and "offline" may take.
constexpr auto cGoodbyePatience = std::chrono::seconds(2);
constexpr std::size_t cQos0Batch = 1000;  // frames handed over at once without acknowledgements

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// A library message as the middle of a sentence: "the connection was lost".
std::string Sentence(const char* text) {
  std::string sentence(text != nullptr ? text : "unknown error");
  while (!sentence.empty() && (sentence.back() == '.' || sentence.back() == '\n'))
    sentence.pop_back();
  if (sentence.size() > 1 && sentence[0] >= 'A' && sentence[0] <= 'Z' &&
      !(sentence[1] >= 'A' && sentence[1] <= 'Z')) {
    sentence[0] = static_cast<char>(sentence[0] - 'A' + 'a');
  }
  return sentence;
}

std::string Reason(int code, int error) {
  if (code == MOSQ_ERR_ERRNO) return Sentence(std::strerror(error));
  if (code == MOSQ_ERR_EAI) return "its name does not resolve";
  return Sentence(mosquitto_strerror(code));
}

// The reasons of CONNACK in MQTT 3.1.1 (3, "server unavailable", is an outage instead).
std::string RefusalReason(int code) {
  switch (code) {
    case 1:
      return "it does not speak MQTT 3.1.1";
    case 2:
      return "it does not accept the client id";
    case 4:
    case 5:
      return "wrong user name or password, or the user may not log in";
    default:
      return Sentence(mosquitto_connack_string(code));
  }
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Our threads take no signals: the program's handlers run on its own threads, and a write to
// a socket the broker closed gives EPIPE instead of ending the process.
class TSignalsBlocked {
 public:
  TSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &Previous_);
  }
  ~TSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &Previous_, nullptr); }
  TSignalsBlocked(const TSignalsBlocked&) = delete;
  TSignalsBlocked& operator=(const TSignalsBlocked&) = delete;

 private:
  sigset_t Previous_{};
};

}  // namespace

TMqttPublisher::TMqttPublisher(TPublisherOptions options)
    : Options_(std::move(options)),
      Topics_(MakeTopics(Options_.Address, Options_.Station)),
      HostPort_(HostAndPort(Options_.Address)) {
  if (Options_.ClientId.empty()) Options_.ClientId = MakeClientId(Options_.Station);
}

TMqttPublisher::~TMqttPublisher() {
  Stop();
  if (Client_ != nullptr) mosquitto_destroy(Client_);
}

void TMqttPublisher::Say(const std::string& line) const {
  if (Options_.Report) {
    Options_.Report(line);
  } else {
    Report(line);
  }
}

std::string TMqttPublisher::DiscoveryConfig() const {
  nlohmann::ordered_json config;
  config["name"] = "vork3 " + Options_.Station;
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

bool TMqttPublisher::Start(std::string& error) {
  InitLibrary();
  Client_ = mosquitto_new(Options_.ClientId.c_str(), true, this);
  if (Client_ == nullptr) {
    error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
    return false;
  }
  // Publishing comes from the pump thread while the network thread runs the loop.
  mosquitto_threaded_set(Client_, true);
  // MOSQ_OPT_SEND_MAXIMUM, which replaces this call, is refused for MQTT 3.1.1; and under MQTT
  // 5 the broker's receive maximum (20 in Mosquitto) would narrow the window again.
  mosquitto_max_inflight_messages_set(Client_, static_cast<unsigned>(Window()));
  mosquitto_connect_callback_set(Client_, &TMqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(Client_, &TMqttPublisher::OnDisconnect);
  mosquitto_publish_callback_set(Client_, &TMqttPublisher::OnPublish);
  if (!Options_.Address.User.empty()) {
    const char* password = Options_.Password ? Options_.Password->c_str() : nullptr;
    if (mosquitto_username_pw_set(Client_, Options_.Address.User.c_str(), password) !=
        MOSQ_ERR_SUCCESS) {
      error = "the MQTT user name or password is not valid UTF-8 or too long";
      return false;
    }
  }
  if (Options_.Address.Tls) {
    const std::string folder(cSystemCaFolder);
    const int result =
        Options_.CaFile.empty()
            ? mosquitto_tls_set(Client_, nullptr, folder.c_str(), nullptr, nullptr, nullptr)
            : mosquitto_tls_set(Client_, Options_.CaFile.c_str(), nullptr, nullptr, nullptr,
                                nullptr);
    if (result != MOSQ_ERR_SUCCESS) {
      error = Options_.CaFile.empty()
                  ? "cannot read the system's certificate authorities in " + folder
                  : "cannot read the certificate authority file " + Options_.CaFile;
      return false;
    }
    // The peer's name is checked against its certificate (the library's default, stated).
    mosquitto_tls_insecure_set(Client_, false);
  }
  const std::string offline = "offline";
  if (mosquitto_will_set(Client_, Topics_.Status.c_str(), static_cast<int>(offline.size()),
                         offline.data(), Options_.Qos, true) != MOSQ_ERR_SUCCESS) {
    error = "the MQTT topic prefix or station name is not a valid topic";
    return false;
  }
  const TSignalsBlocked blocked;
  Network_ = std::thread([this] { NetworkLoop(); });
  Pump_ = std::thread([this] { PumpLoop(); });
  return true;
}

std::size_t TMqttPublisher::Window() const {
  return static_cast<std::size_t>(Options_.Qos == 2 ? cExactlyOnceWindow : cInFlightWindow);
}

void TMqttPublisher::Frame(std::string_view jsonObject) {
  std::string payload = FramePayload(jsonObject, Options_.Station, Options_.HaDiscovery);
  bool overflow = false;
  {
    const std::lock_guard lock(Mutex_);
    ++Frames_;
    if (Failed_) return;
    if (Queue_.size() >= Options_.QueueLimit) {
      // The oldest go: after an outage the newest frames matter most.
      Queue_.pop_front();
      ++Dropped_;
      overflow = !OverflowReported_;
      OverflowReported_ = true;
    }
    Queue_.push_back(std::move(payload));
  }
  Changed_.notify_all();
  if (overflow) {
    Say("the queue for the MQTT broker " + HostPort_ + " is full (" +
        std::to_string(Options_.QueueLimit) + " frames); the oldest frames are dropped");
  }
}

void TMqttPublisher::Track(int mid, bool frame) {
  if (EarlyAcks_.erase(mid) != 0) {
    if (frame) ++Delivered_;
    return;
  }
  InFlight_.emplace(mid, frame);
  if (frame) ++FramesInFlight_;
}

void TMqttPublisher::PublishControl(std::unique_lock<std::mutex>& lock, const std::string& topic,
                                    const std::string& payload, bool retain) {
  int mid = 0;
  lock.unlock();
  const int result =
      mosquitto_publish(Client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), Options_.Qos, retain);
  lock.lock();
  if (Options_.Qos > 0 && (result == MOSQ_ERR_SUCCESS || result == MOSQ_ERR_NO_CONN)) {
    Track(mid, false);
  }
}

void TMqttPublisher::OnConnect(mosquitto*, void* self, int code) {
  auto& publisher = *static_cast<TMqttPublisher*>(self);
  std::unique_lock lock(publisher.Mutex_);
  if (code == 3) return;  // "server unavailable": an outage like any other
  if (code != 0) {
    lock.unlock();
    publisher.Fail("the MQTT broker " + publisher.HostPort_ +
                   " refused the login: " + RefusalReason(code));
    return;
  }
  publisher.Connected_ = true;
  publisher.Backoff_ = std::chrono::seconds(1);
  publisher.Resending_ = !publisher.InFlight_.empty();
  const bool wasOut = publisher.OutageReported_;
  publisher.OutageReported_ = false;
  publisher.OverflowReported_ = false;
  const std::size_t waiting = publisher.Queue_.size() + publisher.FramesInFlight_;
  publisher.PublishControl(lock, publisher.Topics_.Status, "online", true);
  if (publisher.Options_.HaDiscovery) {
    publisher.PublishControl(lock, publisher.Topics_.Discovery, publisher.DiscoveryConfig(), true);
  }
  lock.unlock();
  publisher.Changed_.notify_all();
  if (wasOut) {
    publisher.Say("MQTT broker " + publisher.HostPort_ + " is back; delivering " +
                  std::to_string(waiting) + " queued frames");
  }
}

void TMqttPublisher::OnDisconnect(mosquitto*, void* self, int) {
  auto& publisher = *static_cast<TMqttPublisher*>(self);
  {
    const std::lock_guard lock(publisher.Mutex_);
    publisher.Connected_ = false;
  }
  publisher.Changed_.notify_all();
}

void TMqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto& publisher = *static_cast<TMqttPublisher*>(self);
  {
    const std::lock_guard lock(publisher.Mutex_);
    const auto found = publisher.InFlight_.find(mid);
    if (found == publisher.InFlight_.end()) {
      // The pump has not yet recorded the id that mosquitto_publish gave it.
      if (publisher.Options_.Qos > 0) publisher.EarlyAcks_.insert(mid);
      return;
    }
    if (found->second) {
      ++publisher.Delivered_;
      --publisher.FramesInFlight_;
    }
    publisher.InFlight_.erase(found);
    if (publisher.InFlight_.empty()) publisher.Resending_ = false;
  }
  publisher.Changed_.notify_all();
}

void TMqttPublisher::Outage(const std::string& reason) {
  {
    const std::lock_guard lock(Mutex_);
    Connected_ = false;
    if (OutageReported_ || Failed_) return;
    OutageReported_ = true;
  }
  Say("MQTT broker " + HostPort_ + " unreachable (" + reason + "); frames are queued");
}

void TMqttPublisher::Fail(const std::string& line) {
  {
    const std::lock_guard lock(Mutex_);
    if (Failed_) return;
    Failed_ = true;
    FailedFlag_.store(true, cRelaxed);
    Connected_ = false;
    Queue_.clear();
  }
  Changed_.notify_all();
  Say(line);
}

void TMqttPublisher::NetworkLoop() {
  const std::string& host = Options_.Address.Host;
  for (;;) {
    {
      const std::lock_guard lock(Mutex_);
      if (StopNetwork_ || Failed_) return;
    }
    int code = mosquitto_connect_async(Client_, host.c_str(), Options_.Address.Port,
                                       Options_.KeepAliveSeconds);
    int error = errno;
    std::optional<std::chrono::steady_clock::time_point> stopBy;
    while (code == MOSQ_ERR_SUCCESS) {
      code = mosquitto_loop(Client_, cLoopTimeoutMs, 1);
      error = errno;
      const std::lock_guard lock(Mutex_);
      if (Failed_) return;
      // Stop asks for a DISCONNECT: the loop runs on until the library has sent it and closed
      // the connection, as a connection that just drops makes the broker send the last will.
      if (StopNetwork_ && !stopBy) stopBy = std::chrono::steady_clock::now() + cGoodbyePatience;
      if (stopBy && std::chrono::steady_clock::now() > *stopBy) return;
    }
    {
      const std::lock_guard lock(Mutex_);
      if (StopNetwork_) return;
    }
    if (code == MOSQ_ERR_TLS) {
      Fail("the TLS handshake with the MQTT broker " + HostPort_ +
           " failed: its certificate is not trusted, or it does not speak TLS");
      return;
    }
    if (code == MOSQ_ERR_CONN_REFUSED || code == MOSQ_ERR_AUTH) {
      const std::lock_guard lock(Mutex_);
      if (Failed_) return;
    }
    Outage(Reason(code, error));
    std::unique_lock lock(Mutex_);
    Changed_.wait_for(lock, Backoff_, [this] { return StopNetwork_; });
    Backoff_ =
        std::min(Backoff_ * 2, std::chrono::duration_cast<std::chrono::seconds>(cLongestBackoff));
  }
}

std::string TMqttPublisher::StatsJson(bool final) const {
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started_);
  nlohmann::ordered_json stats;
  stats["station"] = Options_.Station;
  stats["time"] = UtcNow();
  stats["input"] = Options_.Input;
  stats["uptime_s"] = std::round(uptime.count() * 10.0) / 10.0;
  stats["audio_decoded_s"] =
      std::round(static_cast<double>(Decoded_.load(cRelaxed)) / cSampleRate * 10.0) / 10.0;
  stats["frames_printed"] = Printed_.load(cRelaxed);
  stats["frames_filtered"] = FilteredOut_.load(cRelaxed);
  stats["samples_lost"] = Lost_.load(cRelaxed);
  stats["frames_published"] = Delivered_;
  stats["frames_queued"] = Queue_.size() + FramesInFlight_;
  stats["frames_dropped"] = Dropped_;
  stats["final"] = final;
  return stats.dump();
}

void TMqttPublisher::PumpLoop() {
  std::unique_lock lock(Mutex_);
  auto nextStats = std::chrono::steady_clock::now() + Options_.StatsInterval;
  std::vector<std::string> batch;
  for (;;) {
    const auto ready = [this] {
      if (StopPump_) return true;
      if (Failed_ || !Connected_ || Resending_ || Queue_.empty()) return false;
      return Options_.Qos == 0 || InFlight_.size() < Window();
    };
    if (!Changed_.wait_until(lock, nextStats, ready)) {
      nextStats += Options_.StatsInterval;
      if (Connected_ && !Failed_) PublishControl(lock, Topics_.Stats, StatsJson(false), false);
      continue;
    }
    if (StopPump_) return;
    const std::size_t room = Options_.Qos == 0 ? cQos0Batch : Window() - InFlight_.size();
    const std::size_t count = std::min(room, Queue_.size());
    batch.clear();
    for (std::size_t k = 0; k < count; ++k) {
      batch.push_back(std::move(Queue_.front()));
      Queue_.pop_front();
    }
    Handing_ = count;
    lock.unlock();
    std::vector<int> mids(count, 0);
    std::size_t handed = 0;
    for (; handed < count; ++handed) {
      const std::string& payload = batch[handed];
      const int result =
          mosquitto_publish(Client_, &mids[handed], Topics_.Frames.c_str(),
                            static_cast<int>(payload.size()), payload.data(), Options_.Qos, false);
      // With QoS 1 and 2 the library keeps a message it could not send yet and sends it
      // after reconnecting; with QoS 0 it forgets it, so it goes back to the queue.
      if (result == MOSQ_ERR_SUCCESS) continue;
      if (result == MOSQ_ERR_NO_CONN && Options_.Qos > 0) continue;
      if (result == MOSQ_ERR_NO_CONN) break;
      mids[handed] = -1;  // refused by the library (too large): counted as dropped
    }
    lock.lock();
    Handing_ = 0;
    for (std::size_t k = 0; k < handed; ++k) {
      if (mids[k] < 0) {
        ++Dropped_;
      } else if (Options_.Qos == 0) {
        ++Delivered_;
      } else {
        Track(mids[k], true);
      }
    }
    for (std::size_t k = count; k > handed; --k)
      Queue_.push_front(std::move(batch[k - 1]));
    if (handed < count) Connected_ = false;  // QoS 0 found the link down; wait for on_connect
    lock.unlock();
    Changed_.notify_all();  // Finish waits for the queue to empty
    lock.lock();
  }
}

TPublishResult TMqttPublisher::Finish(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(Mutex_);
  Changed_.wait_until(lock, deadline, [this] {
    return Failed_ || (Queue_.empty() && Handing_ == 0 && FramesInFlight_ == 0);
  });
  TPublishResult result;
  result.Frames = Frames_;
  result.Delivered = Delivered_;
  result.Dropped = Dropped_;
  result.Failed = Failed_;
  result.Undelivered = Frames_ - Delivered_;
  if (Connected_ && !Failed_ && Client_ != nullptr) {
    PublishControl(lock, Topics_.Stats, StatsJson(true), false);
    PublishControl(lock, Topics_.Status, "offline", true);
    Changed_.wait_until(lock, std::chrono::steady_clock::now() + cGoodbyePatience,
                        [this] { return InFlight_.empty() || !Connected_; });
  }
  lock.unlock();
  Stop();
  return result;
}

void TMqttPublisher::Stop() {
  if (Finished_) return;
  Finished_ = true;
  {
    const std::lock_guard lock(Mutex_);
    StopPump_ = true;
    StopNetwork_ = true;
  }
  Changed_.notify_all();
  if (Pump_.joinable()) Pump_.join();
  if (Client_ != nullptr) mosquitto_disconnect(Client_);
  if (Network_.joinable()) Network_.join();
}

}  // namespace vork3::mqtt
