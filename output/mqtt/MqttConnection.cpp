// The publisher's link to the broker: the client's set-up, the network thread that connects
// and reconnects, and the library's callbacks, which track what the broker has acknowledged.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "output/mqtt/MqttPublisher.h"

namespace vork3::mqtt {
namespace {

constexpr int cLoopTimeoutMs = 1000;  // the network thread looks at its stop flag this often
// A connection that lasted this long ended an outage; one that broke sooner is part of it.
constexpr auto cSteadyConnection = std::chrono::seconds(10);
// The reason codes of MQTT 5 from here on are refusals.
constexpr int cFirstRefusalCode = 0x80;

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

// The reasons of CONNACK in MQTT 3.1.1 and 5 (those of an outage are not refusals).
std::string RefusalReason(int code) {
  switch (code) {
    case 1:
      return "it does not speak MQTT 3.1.1";
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID:
      return "it does not accept the client id";
    case 4:
    case 5:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
      return "wrong user name or password, or the user may not log in";
    default:
      return Sentence(code >= cFirstRefusalCode ? mosquitto_reason_string(code)
                                                : mosquitto_connack_string(code));
  }
}

bool UnavailableForNow(int code) {
  return code == 3 || code == MQTT_RC_SERVER_UNAVAILABLE || code == MQTT_RC_SERVER_BUSY;
}

bool LoginRefused(int code) {
  return code == 4 || code == 5 || code == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
         code == MQTT_RC_NOT_AUTHORIZED;
}

// A refused login of a user given no password.
constexpr const char* cNoPassword =
    "no password was given; give it in VORK3_MQTT_PASSWORD or with --mqtt-password-file FILE";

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

bool TMqttPublisher::Start(std::string& error) {
  InitLibrary();
  Client_ = mosquitto_new(Options_.ClientId.c_str(), true, this);
  if (Client_ == nullptr) {
    error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
    return false;
  }
  // Publishing comes from the pump thread while the network thread runs the loop.
  mosquitto_threaded_set(Client_, true);
  // MQTT 5 acknowledges a refused frame with a reason; 3.1.1 acknowledges it as delivered.
  mosquitto_int_option(Client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // MOSQ_OPT_SEND_MAXIMUM, which replaces this call, is refused for MQTT 3.1.1, which the
  // client falls back to. Under MQTT 5 the broker's receive maximum (20 in Mosquitto) narrows
  // what is on the wire; the library keeps the rest of the window in order until there is room.
  mosquitto_max_inflight_messages_set(Client_, static_cast<unsigned>(Window()));
  mosquitto_connect_callback_set(Client_, &TMqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(Client_, &TMqttPublisher::OnDisconnect);
  mosquitto_publish_v5_callback_set(Client_, &TMqttPublisher::OnPublish);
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

void TMqttPublisher::Track(int mid, bool frame) {
  if (const auto early = EarlyAcks_.find(mid); early != EarlyAcks_.end()) {
    const int reason = early->second;
    EarlyAcks_.erase(early);
    if (frame && Acknowledged(reason)) {
      // Said from the pump with the lock held: the line goes to standard error, not back here.
      Say("the MQTT broker " + HostPort_ + " refused the frames on " + Topics_.Frames + ": " +
          FirstRefusal_);
    }
    return;
  }
  InFlight_.emplace(mid, frame);
  if (frame) ++FramesInFlight_;
}

bool TMqttPublisher::Acknowledged(int reason) {
  if (reason < cFirstRefusalCode) {
    ++Delivered_;
    return false;
  }
  ++Refused_;
  if (!FirstRefusal_.empty()) return false;
  FirstRefusal_ = Sentence(mosquitto_reason_string(reason));
  return true;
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
  if (UnavailableForNow(code)) return;  // an outage like any other
  if (publisher.ModernProtocol_ && (code == 1 || code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
    // An older broker: frames it refuses will look delivered, which cannot be helped.
    publisher.ModernProtocol_ = false;
    publisher.FallBack_ = true;
    mosquitto_int_option(publisher.Client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    return;
  }
  if (code != 0) {
    // A user without a password is most often a password forgotten, not a wrong one.
    const bool noPassword = LoginRefused(code) && !publisher.Options_.Address.User.empty() &&
                            !publisher.Options_.Password;
    lock.unlock();
    publisher.Fail("the MQTT broker " + publisher.HostPort_ + " refused the login: " +
                   (noPassword ? std::string(cNoPassword) : RefusalReason(code)));
    return;
  }
  publisher.Connected_ = true;
  publisher.ConnectedAt_ = std::chrono::steady_clock::now();
  publisher.Resending_ = !publisher.InFlight_.empty();
  const bool wasOut = publisher.OutageReported_ && !publisher.BackReported_;
  if (wasOut) publisher.BackReported_ = true;
  const bool first = !publisher.EverConnected_;
  publisher.EverConnected_ = true;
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
  } else if (first && publisher.Options_.SayConnected) {
    publisher.Say("connected to the MQTT broker " + publisher.HostPort_);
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

void TMqttPublisher::OnPublish(mosquitto*, void* self, int mid, int reason,
                               const mqtt5__property*) {
  auto& publisher = *static_cast<TMqttPublisher*>(self);
  bool firstRefusal = false;
  {
    const std::lock_guard lock(publisher.Mutex_);
    const auto found = publisher.InFlight_.find(mid);
    if (found == publisher.InFlight_.end()) {
      // The pump has not yet recorded the id that mosquitto_publish gave it.
      if (publisher.Options_.Qos > 0) publisher.EarlyAcks_.emplace(mid, reason);
      return;
    }
    if (found->second) {
      firstRefusal = publisher.Acknowledged(reason);
      --publisher.FramesInFlight_;
    }
    publisher.InFlight_.erase(found);
    if (publisher.InFlight_.empty()) publisher.Resending_ = false;
  }
  publisher.Changed_.notify_all();
  if (firstRefusal) {
    publisher.Say("the MQTT broker " + publisher.HostPort_ + " refused the frames on " +
                  publisher.Topics_.Frames + ": " + publisher.FirstRefusal_);
  }
}

void TMqttPublisher::Outage(const std::string& reason) {
  {
    const std::lock_guard lock(Mutex_);
    Connected_ = false;
    if (ConnectedAt_ && std::chrono::steady_clock::now() - *ConnectedAt_ >= cSteadyConnection) {
      OutageReported_ = false;
      BackReported_ = false;
      OverflowReported_ = false;
      Backoff_ = std::chrono::seconds(1);
    }
    ConnectedAt_.reset();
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
      if (FallBack_) {
        FallBack_ = false;
        continue;
      }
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

}  // namespace vork3::mqtt
