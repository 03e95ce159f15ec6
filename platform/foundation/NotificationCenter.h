// Notifications by name and sender, and the centre that hands them to their observers.
// A sender is an identity only: the centre compares its address and never reaches through it.
// Single-threaded: observers are added, removed and called on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace foundation {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender

    static Notification notificationWithName_object(std::string name, const void* object) {
        return Notification{std::move(name), object};
    }
};

class NotificationCenter {
  public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The handler runs for every notification posted with exactly this name from this sender
    // (any sender when object is null). The observer only names the registration for removal.
    void addObserver_selector_name_object(const void* observer, Handler handler, std::string name,
                                          const void* object);

    // Ends every registration of the observer. Its handlers are not called afterwards, not even
    // for the rest of a post that is being delivered: an observer removes itself as it dies.
    void removeObserver(const void* observer);

    // Calls the matching handlers at once, in the order they were registered. Handlers may add
    // and remove observers; those added during a post see the next one.
    void postNotification(const Notification& notification);

  private:
    struct Registration {
        const void* observer;
        Handler handler;
        std::string name;
        const void* object;
    };
    std::map<std::uint64_t, Registration> registrations_;  // by registration order
    std::uint64_t next_id_ = 0;
};

}  // namespace foundation
