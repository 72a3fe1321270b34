/*
 * Runs a callback once after a delay, through a single-shot QTimer on the event loop of the thread
 * that creates it.
 */
#include "platform/EventLoopTimer.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

namespace vork3 {

namespace {

class TEventLoopTimer final : public TLoopTimer {
 public:
  explicit TEventLoopTimer(std::function<void()> onTimeout) {
    Timer_.setSingleShot(true);
    Timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&Timer_, &QTimer::timeout, std::move(onTimeout));
  }
  void Start(std::chrono::milliseconds delay) override { Timer_.start(delay); }
  void Stop() override { Timer_.stop(); }

 private:
  QTimer Timer_;
};

}  // namespace

std::unique_ptr<TLoopTimer> MakeEventLoopTimer(std::function<void()> onTimeout) {
  // A QTimer fires only through its thread's event dispatcher, so without one the callback would
  // never run.
  if (QAbstractEventDispatcher::instance() == nullptr) return nullptr;
  return std::make_unique<TEventLoopTimer>(std::move(onTimeout));
}

}  // namespace vork3
