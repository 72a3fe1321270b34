// The publisher's queue: frames wait in order, bounded, until the pump thread hands them to
// the client library within the window of unacknowledged messages; the end waits for them.
#include "output/mqtt/MqttPublisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/Report.h"

namespace vork3::mqtt {
namespace {

constexpr std::size_t cQos0Batch = 1000;  // frames handed over at once without acknowledgements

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

std::size_t TMqttPublisher::Window() const {
  return static_cast<std::size_t>(Options_.Qos == 2 ? cExactlyOnceWindow : cInFlightWindow);
}

void TMqttPublisher::Publish(std::string payload) {
  // A payload grown while it was written holds up to twice its length: the queue keeps only
  // the length, so that a full queue takes what its frames need.
  payload.shrink_to_fit();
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
  result.Refused = Refused_;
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
