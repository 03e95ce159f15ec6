// The idle queue in front of the default notification centre. A notification enqueued to post
// when idle waits until the run loop has nothing else to do, so it always reaches its observers
// after the handler that enqueued it has returned; a waiting notification with the same name and
// sender absorbs a new one, so one delivery may stand for several enqueues.
// Single-threaded: used on the user-interface thread; the run loop drains it.
#pragma once

#include <deque>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

namespace foundation {

enum class PostingStyle {
    PostWhenIdle = 1,
};

class NotificationQueue {
  public:
    // Posts to NotificationCenter::defaultCenter(), drained by RunLoop::main().
    static NotificationQueue& defaultQueue();

    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    void enqueueNotification_postingStyle(Notification notification, PostingStyle style);

    // Drops what waits from this sender; a sender calls it as it dies, so that no notification
    // outlives it and reaches observers of a later object at the same address.
    void dequeueNotificationsFromSender(const void* object);

    bool empty() const { return waiting_.empty() && delivering_.empty(); }

    // Posts what waits now, in the order first enqueued; what their handlers enqueue waits for
    // the next idle moment. Returns whether anything was posted. Called by the run loop.
    bool postWaiting();

  private:
    NotificationQueue() = default;
    std::vector<Notification> waiting_;
    std::deque<Notification> delivering_;  // taken from waiting_ by the post under way
};

}  // namespace foundation
