// Hosts the platform run loop inside Qt's event loop: libcurl's sockets are watched with
// QSocketNotifiers and its timer is a QTimer, both reported back to the run loop; deferred calls
// and idle notifications are delivered when Qt's loop is about to wait for more input, i.e.
// after every handler that is running has returned and before the loop sleeps. A loop that is
// run without waiting (processEvents with a time limit) never reaches that moment; a timer of
// zero, which fires once the pending events are handled, delivers them then.
// Installs itself into RunLoop::main() for its lifetime; make it after the QApplication and
// destroy it after every connection is gone. User-interface thread only.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <map>
#include <memory>

#include "platform/foundation/RunLoop.h"

namespace qtui {

class EventLoopDriver final : public QObject, public foundation::RunLoopDriver {
  public:
    EventLoopDriver();
    ~EventLoopDriver() override;
    EventLoopDriver(const EventLoopDriver&) = delete;
    EventLoopDriver& operator=(const EventLoopDriver&) = delete;

    void watchSocket(int socket, Watch what) override;
    void setTimer(long milliseconds) override;
    void wakeUp() override;

    std::size_t watchedSockets() const { return sockets_.size(); }

  private:
    struct Notifiers {
        std::unique_ptr<QSocketNotifier> read;
        std::unique_ptr<QSocketNotifier> write;
    };
    void idle();
    // Deleted later: a notifier may be dropped from inside its own signal.
    static void drop(std::unique_ptr<QSocketNotifier>& notifier);

    std::map<int, Notifiers> sockets_;
    QTimer timer_;      // libcurl's
    QTimer idleTimer_;  // the moment after the pending events, for loops that never wait
    bool pending_ = false;
};

}  // namespace qtui
