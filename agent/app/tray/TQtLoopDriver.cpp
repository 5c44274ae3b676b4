#include "agent/app/tray/TQtLoopDriver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <map>

namespace nxr::app {
namespace {

using platform::OwnerLoopDriver;

class QtLoopDriver final : public OwnerLoopDriver {
 public:
  QtLoopDriver() : context_(std::make_unique<QObject>()) {}

  ~QtLoopDriver() override {
    for (auto& [id, timer] : shots_) Drop(timer);
    for (auto& [id, watch] : watches_) Drop(watch.notifier);
    shots_.clear();
    watches_.clear();
  }

  // Queued events of a QObject of the GUI thread: safe from any thread, run
  // in order. Tasks still queued when the driver goes are dropped with it.
  void Post(Task fn) override {
    QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
  }

  Id StartOneShot(std::chrono::milliseconds after, Task fn) override {
    const Id id = next_++;
    auto* timer = new QTimer(context_.get());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, context_.get(), [this, id, fn = std::move(fn)] {
      auto it = shots_.find(id);
      if (it == shots_.end()) return;
      const Task run = fn;  // the connection holding fn goes with the timer
      Drop(it->second);
      shots_.erase(it);
      run();
    });
    shots_.emplace(id, timer);
    timer->start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, std::min<std::chrono::milliseconds::rep>(after.count(), 0x7fffffff))));
    return id;
  }

  void CancelOneShot(Id id) override {
    auto it = shots_.find(id);
    if (it == shots_.end()) return;
    Drop(it->second);
    shots_.erase(it);
  }

  // Socket notifiers are level-triggered: one fires while the socket is
  // ready, so each watch is disabled the moment it fires.
  Id WatchDescriptor(int fd, bool forWrite, Task ready) override {
    const Id id = next_++;
    auto* notifier = new QSocketNotifier(fd, forWrite ? QSocketNotifier::Write : QSocketNotifier::Read, context_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, context_.get(), [this, id, ready = std::move(ready)] {
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      const Task run = ready;  // the connection holding ready goes with the notifier
      Drop(it->second.notifier);
      watches_.erase(it);
      run();
    });
    watches_.emplace(id, Watch{fd, notifier});
    return id;
  }

  void CancelWatch(Id id) override {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    Drop(it->second.notifier);
    watches_.erase(it);
  }

  void ForgetDescriptor(int fd) override {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.fd == fd) {
        Drop(it->second.notifier);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool RunOne(Clock::time_point deadline) override {
    if (deadline == Clock::time_point::max()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Something to wake the wait at the deadline.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wake, &QTimer::timeout, [] {});
    wake.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 0x7fffffff)));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return Clock::now() < deadline;
  }

 private:
  struct Watch {
    int fd;
    QSocketNotifier* notifier;
  };

  // Off at once; deleted once the event that may be running its handler is over.
  static void Drop(QTimer* timer) {
    timer->stop();
    timer->disconnect();
    timer->deleteLater();
  }
  static void Drop(QSocketNotifier* notifier) {
    notifier->setEnabled(false);
    notifier->disconnect();
    notifier->deleteLater();
  }

  std::unique_ptr<QObject> context_;
  std::map<Id, QTimer*> shots_;
  std::map<Id, Watch> watches_;
  Id next_ = 1;
};

}  // namespace

std::unique_ptr<platform::OwnerLoopDriver> MakeQtLoopDriver() { return std::make_unique<QtLoopDriver>(); }

}  // namespace nxr::app
