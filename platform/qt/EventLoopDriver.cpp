/*
 * Passes requests and events between RunLoop::main() and Qt's loop: the run loop asks for socket
 * watches, a timeout or a wake-up, and Qt's signals answer by calling its socketReady,
 * timerExpired or dispatchPending. Both aboutToBlock and the zero timer lead to idle(), and
 * pending_ lets only the first of them after a wakeUp() deliver.
 */
#include "platform/qt/EventLoopDriver.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <algorithm>

namespace qtui {

EventLoopDriver::EventLoopDriver() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this,
                     [] { foundation::RunLoop::main().timerExpired(); });
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     this, [this] { idle(); });
    idleTimer_.setSingleShot(true);
    idleTimer_.setInterval(0);
    QObject::connect(&idleTimer_, &QTimer::timeout, this, [this] { idle(); });
    // Installed last, when the timers and connections are ready for its calls.
    foundation::RunLoop::main().setDriver(this);
}

EventLoopDriver::~EventLoopDriver() {
    // Detached first, so that the run loop cannot call in while the notifiers are being dropped.
    foundation::RunLoop::main().setDriver(nullptr);
    for (auto& [socket, notifiers] : sockets_) {
        drop(notifiers.read);
        drop(notifiers.write);
    }
}

void EventLoopDriver::drop(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier) return;
    // Disabled at once, since the object lives on until the loop deletes it.
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

void EventLoopDriver::watchSocket(int socket, Watch what) {
    if (what == Watch::Remove) {
        auto it = sockets_.find(socket);
        if (it == sockets_.end()) return;
        drop(it->second.read);
        drop(it->second.write);
        sockets_.erase(it);
        return;
    }
    Notifiers& n = sockets_[socket];
    const auto watch = [this, socket](std::unique_ptr<QSocketNotifier>& notifier,
                                      QSocketNotifier::Type type, bool wanted) {
        if (!wanted) {
            drop(notifier);
            return;
        }
        // One already watching is kept, so going from Read to ReadWrite only adds the other side.
        if (notifier) return;
        notifier = std::make_unique<QSocketNotifier>(socket, type);
        const bool readable = type == QSocketNotifier::Read;
        QObject::connect(notifier.get(), &QSocketNotifier::activated, this, [socket, readable] {
            foundation::RunLoop::main().socketReady(socket, readable, !readable);
        });
    };
    watch(n.read, QSocketNotifier::Read, what == Watch::Read || what == Watch::ReadWrite);
    watch(n.write, QSocketNotifier::Write, what == Watch::Write || what == Watch::ReadWrite);
}

void EventLoopDriver::setTimer(long milliseconds) {
    if (milliseconds < 0) {
        timer_.stop();
        return;
    }
    // QTimer takes an int: the cap of 2^30 milliseconds, about 12 days, keeps a larger long from
    // overflowing it.
    timer_.start(int(std::min<long>(milliseconds, 1L << 30)));
}

// The loop may be sleeping already: wake it so that it comes round to its idle moment.
void EventLoopDriver::wakeUp() {
    pending_ = true;
    idleTimer_.start();
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->wakeUp();
}

void EventLoopDriver::idle() {
    if (!pending_) return;
    // Cleared before dispatching, so that a wakeUp() made by a dispatched call gets another round.
    pending_ = false;
    foundation::RunLoop::main().dispatchPending();
}

}  // namespace qtui
