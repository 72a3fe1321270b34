#pragma once

// A private Mosquitto broker for tests, on 127.0.0.1 and a free port, stopped when the object
// goes; and a subscriber that collects what arrives.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace vork3::mqtt::testing {

class TTestBroker {
 public:
  // With a user, logins need that user and password; without, anyone may connect. With
  // `persistent`, what waits for a subscriber of a persistent session survives a restart.
  // A non-empty `acl` is the broker's access list (lines such as "topic read a/b"): what it
  // does not allow is refused.
  explicit TTestBroker(const std::string& user = "", const std::string& password = "",
                       bool persistent = false, const std::string& acl = "");
  ~TTestBroker();
  TTestBroker(const TTestBroker&) = delete;
  TTestBroker& operator=(const TTestBroker&) = delete;

  int Port() const { return Port_; }
  std::string Url() const;  // mqtt://127.0.0.1:PORT
  // Stops the broker (it saves its sessions) and starts it again on the same port.
  void Stop();
  void Start();

 private:
  std::string Folder_;
  int Port_ = 0;
  pid_t Pid_ = -1;
};

// A port on 127.0.0.1 that nothing listens on at the moment.
int FreePort();

struct TMessage {
  std::string Topic;
  std::string Payload;
  bool Retained = false;
};

class TSubscriber {
 public:
  // Subscribes to `topic` with QoS 1; with a client id, in a persistent session that the
  // broker keeps while the subscriber is away.
  TSubscriber(int port, const std::string& topic, const std::string& clientId = "");
  ~TSubscriber();
  TSubscriber(const TSubscriber&) = delete;
  TSubscriber& operator=(const TSubscriber&) = delete;

  // Waits until `done` holds for the messages so far, or `timeout`; whether it did.
  bool WaitFor(const std::function<bool(const std::vector<TMessage>&)>& done,
               std::chrono::milliseconds timeout);
  std::vector<TMessage> Messages() const;
  // The payloads received on `topic`, in order.
  std::vector<std::string> On(const std::string& topic) const;

 private:
  static void OnConnect(mosquitto*, void* self, int code);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);

  std::string Topic_;
  mosquitto* Client_ = nullptr;
  mutable std::mutex Mutex_;
  std::condition_variable Arrived_;
  std::vector<TMessage> Messages_;
  bool Subscribed_ = false;
};

}  // namespace vork3::mqtt::testing
