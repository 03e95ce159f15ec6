/*
 * Collects notifications in a waiting list until the run loop calls for them, then moves the batch
 * to a second list and hands it one by one to the default centre.
 */
#include "platform/foundation/NotificationQueue.h"

#include <utility>

#include "platform/foundation/RunLoop.h"

namespace foundation {

NotificationQueue& NotificationQueue::defaultQueue() {
    static NotificationQueue queue;
    return queue;
}

void NotificationQueue::enqueueNotification_postingStyle(Notification notification,
                                                         PostingStyle style) {
    switch (style) {
        case PostingStyle::PostWhenIdle:
            for (const Notification& w : waiting_) {
                // Only waiting_ is searched, so a handler can enqueue again the very notification
                // being delivered and gets a fresh delivery later.
                if (w.name == notification.name && w.object == notification.object) return;
            }
            waiting_.push_back(std::move(notification));
            RunLoop::main().workWasAdded();
            return;
    }
}

void NotificationQueue::dequeueNotificationsFromSender(const void* object) {
    const auto fromSender = [object](const Notification& n) { return n.object == object; };
    std::erase_if(waiting_, fromSender);
    std::erase_if(delivering_, fromSender);
}

bool NotificationQueue::postWaiting() {
    if (waiting_.empty() || !delivering_.empty()) return false;
    for (Notification& n : waiting_) delivering_.push_back(std::move(n));
    waiting_.clear();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    while (!delivering_.empty()) {
        const Notification next = std::move(delivering_.front());
        // Popped before posting, so a handler that dequeues its sender touches only those not yet
        // posted; next is a separate object and stays valid.
        delivering_.pop_front();
        center.postNotification(next);
    }
    return true;
}

}  // namespace foundation
