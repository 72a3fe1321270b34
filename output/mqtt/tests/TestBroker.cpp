/*
 * Runs a real mosquitto process for a test and collects what it delivers. The broker's constructor
 * writes a config into a fresh temporary folder, then forks the program and polls its port until a
 * connection succeeds; the folder and port outlive a stop, so a later start reuses both. The
 * subscriber runs the library's network loop on its own thread, whose callbacks fill a message
 * list under a mutex and signal a condition variable on which the test thread waits.
 */
#include "output/mqtt/tests/TestBroker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testsupport/Loopback.h"

namespace vork3::mqtt::testing {
namespace {

constexpr auto cStartPatience = std::chrono::seconds(10);

bool Accepts(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = vork3::testsupport::LoopbackAddress(port);
  const bool ok =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return ok;
}

}  // namespace

int FreePort() {
  return vork3::testsupport::FreePort(SOCK_STREAM);
}

TTestBroker::TTestBroker(const std::string& user, const std::string& password, bool persistent,
                         const std::string& acl) {
  char folder[] = "/tmp/vork3-broker.XXXXXX";
  // mkdtemp overwrites the X's in place, so the template has to be a writable array.
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("cannot make a folder");
  Folder_ = folder;
  Port_ = FreePort();
  std::ofstream config(Folder_ + "/mosquitto.conf");
  config << "listener " << Port_ << " 127.0.0.1\n";
  config << "log_dest file " << Folder_ << "/broker.log\n";
  // Run as root, the broker would become the user "mosquitto", who cannot write here.
  if (::geteuid() == 0) config << "user root\n";
  if (user.empty()) {
    config << "allow_anonymous true\n";
  } else {
    const std::string command = "mosquitto_passwd -c -b " + Folder_ + "/passwords " + user + " " +
                                password + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
    config << "allow_anonymous false\npassword_file " << Folder_ << "/passwords\n";
  }
  if (persistent) {
    config << "persistence true\npersistence_location " << Folder_ << "/\n";
    config << "max_queued_messages 0\n";  // keep everything for the persistent subscriber
  }
  if (!acl.empty()) {
    std::ofstream(Folder_ + "/acl") << acl;
    config << "acl_file " << Folder_ << "/acl\n";
  }
  // Flushes the buffered settings to disk before the fork, so the broker reads a complete file.
  config.close();
  Start();
}

TTestBroker::~TTestBroker() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(Folder_, ignored);
}

std::string TTestBroker::Url() const {
  return "mqtt://127.0.0.1:" + std::to_string(Port_);
}

void TTestBroker::Start() {
  const std::string config = Folder_ + "/mosquitto.conf";
  Pid_ = ::fork();
  // execlp returns only on failure. The child then leaves through _exit, which skips the exit
  // handlers and stdio buffers it copied from the test; the parent notices only when its polling
  // runs out after 10 seconds.
  if (Pid_ == 0) {
    ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + cStartPatience;
  while (!Accepts(Port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("mosquitto did not start (Debian package: mosquitto)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TTestBroker::Stop() {
  // Makes a second call harmless, such as the destructor's after a test has stopped the broker
  // itself. It also keeps -1 away from kill, where it would address every process the user may
  // signal.
  if (Pid_ <= 0) return;
  ::kill(Pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // With WNOHANG, 0 means the child is still running. Its own pid means it has exited and been
  // reaped, which ends the loop.
  while (::waitpid(Pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(Pid_, SIGKILL);
      ::waitpid(Pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Pid_ = -1;
}

TSubscriber::TSubscriber(int port, const std::string& topic, const std::string& clientId)
    : Topic_(topic) {
  mosquitto_lib_init();
  // Without an id the library makes one up, which it allows only with a clean session; with an id
  // the clean flag is false, so the broker keeps the session. The callbacks get `this` back as
  // `self`.
  Client_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
  mosquitto_connect_callback_set(Client_, &TSubscriber::OnConnect);
  mosquitto_message_callback_set(Client_, &TSubscriber::OnMessage);
  mosquitto_subscribe_callback_set(Client_, &TSubscriber::OnSubscribe);
  mosquitto_reconnect_delay_set(Client_, 1, 1, false);
  mosquitto_connect(Client_, "127.0.0.1", port, 10);
  mosquitto_loop_start(Client_);
  std::unique_lock lock(Mutex_);
  // The predicate also covers an acknowledgement that arrived before this wait began.
  if (!Arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return Subscribed_; })) {
    throw std::runtime_error("the subscriber could not connect");
  }
}

TSubscriber::~TSubscriber() {
  // Disconnecting first lets the loop thread finish, which the unforced stop waits for.
  mosquitto_disconnect(Client_);
  // Not forced: a cancelled loop thread can leave the library's mutexes locked.
  mosquitto_loop_stop(Client_, false);
  mosquitto_destroy(Client_);
}

void TSubscriber::OnConnect(mosquitto* client, void* self, int code) {
  auto& subscriber = *static_cast<TSubscriber*>(self);
  if (code != 0) return;
  // Runs on every successful connect, so a clean session is subscribed again after a broker
  // restart.
  mosquitto_subscribe(client, nullptr, subscriber.Topic_.c_str(), 1);
}

// Only the broker's acknowledgement makes the subscription real: a message published before
// it is not delivered, so a test that published as soon as SUBSCRIBE was sent lost its first
// frames on a busy machine.
void TSubscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto& subscriber = *static_cast<TSubscriber*>(self);
  {
    const std::lock_guard lock(subscriber.Mutex_);
    subscriber.Subscribed_ = true;
  }
  subscriber.Arrived_.notify_all();
}

void TSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto& subscriber = *static_cast<TSubscriber*>(self);
  {
    const std::lock_guard lock(subscriber.Mutex_);
    // The library frees the message after the callback, hence the copies. The explicit length
    // keeps zero bytes in the payload.
    subscriber.Messages_.push_back({message->topic,
                                    std::string(static_cast<const char*>(message->payload),
                                                static_cast<std::size_t>(message->payloadlen)),
                                    message->retain});
  }
  subscriber.Arrived_.notify_all();
}

bool TSubscriber::WaitFor(const std::function<bool(const std::vector<TMessage>&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(Mutex_);
  // `done` runs on the calling thread with Mutex_ held, so it must use its argument: calling
  // Messages() or On() from it would deadlock.
  return Arrived_.wait_for(lock, timeout, [&] { return done(Messages_); });
}

std::vector<TMessage> TSubscriber::Messages() const {
  const std::lock_guard lock(Mutex_);
  return Messages_;
}

std::vector<std::string> TSubscriber::On(const std::string& topic) const {
  const std::lock_guard lock(Mutex_);
  std::vector<std::string> payloads;
  for (const TMessage& message : Messages_) {
    // Compares whole names without wildcards: after subscribing to "a/#", ask for "a/b".
    if (message.Topic == topic) payloads.push_back(message.Payload);
  }
  return payloads;
}

}  // namespace vork3::mqtt::testing
