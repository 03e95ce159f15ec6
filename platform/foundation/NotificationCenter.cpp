/*
 * Keeps registrations in a map under ever-growing ids, so that walking the map follows the order
 * of registration. A post first collects the matching ids, then looks each one up again before
 * calling it, which lets handlers add, remove or post freely.
 */
#include "platform/foundation/NotificationCenter.h"

#include <utility>
#include <vector>

namespace foundation {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver_selector_name_object(const void* observer, Handler handler,
                                                          std::string name, const void* object) {
    // Nothing is merged: an observer registered twice for the same name is called twice.
    registrations_.emplace(next_id_++,
                           Registration{observer, std::move(handler), std::move(name), object});
}

void NotificationCenter::removeObserver(const void* observer) {
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if (it->second.observer == observer)
            it = registrations_.erase(it);
        else
            ++it;
    }
}

void NotificationCenter::postNotification(const Notification& notification) {
    std::vector<std::uint64_t> matching;
    for (const auto& [id, r] : registrations_) {
        // A notification without a sender reaches only the registrations that accept any sender.
        if (r.name == notification.name && (r.object == nullptr || r.object == notification.object))
            matching.push_back(id);
    }
    for (std::uint64_t id : matching) {
        auto it = registrations_.find(id);
        if (it == registrations_.end()) continue;  // removed by an earlier handler of this post
        // A copy, so that a handler removing its own registration does not destroy itself.
        Handler handler = it->second.handler;
        handler(notification);
    }
}

}  // namespace foundation
