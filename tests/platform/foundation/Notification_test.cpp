/*
 * Checks how notifications reach observers through the default center, either posted directly or
 * through the default queue, which holds them until the run loop is idle. Senders are matched by
 * address, so the tests use local ints as senders. Center and queue are shared by the tests, so
 * observers must be gone and the queue drained before a test returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/RunLoop.h"

namespace {

using foundation::Notification;
using foundation::NotificationCenter;
using foundation::NotificationQueue;
using foundation::PostingStyle;
using foundation::RunLoop;
using namespace std::chrono_literals;

// Each test observes with its own observer identity and removes it at the end.
struct Recorder {
    std::vector<std::string> seen;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // The registered lambdas capture this, so the center must forget them before the recorder
    // goes.
    ~Recorder() { center.removeObserver(this); }
    // Records the tag of the registration, not the notification, so a test can tell which of
    // several registrations was served.
    void observe(const std::string& name, const void* sender, const std::string& tag) {
        center.addObserver_selector_name_object(
            this, [this, tag](const Notification&) { seen.push_back(tag); }, name, sender);
    }
};

// Gives up after two seconds without reporting it; work that never ends shows in the expectations
// that follow.
void drain() {
    RunLoop::main().runUntil([] { return !RunLoop::main().hasPendingWork(); }, 2s);
}

void enqueueIdle(const std::string& name, const void* sender) {
    NotificationQueue::defaultQueue().enqueueNotification_postingStyle(
        Notification::notificationWithName_object(name, sender), PostingStyle::PostWhenIdle);
}

TEST(NotificationCenter, DeliversByNameAndSender) {
    int a = 0, b = 0;
    Recorder r;
    r.observe("Ping", &a, "from a");
    r.observe("Ping", nullptr, "from anyone");
    r.observe("Pong", &a, "pong");
    // The first post reaches both "Ping" observers, the second only the one with a null sender.
    // The third has a trailing space in its name, which makes it another name, and reaches nobody.
    r.center.postNotification({"Ping", &a});
    r.center.postNotification({"Ping", &b});
    r.center.postNotification({"Ping ", &a});
    EXPECT_EQ(r.seen, (std::vector<std::string>{"from a", "from anyone", "from anyone"}));
    // One call removes all three registrations of this observer.
    r.center.removeObserver(&r);
    r.center.postNotification({"Ping", &a});
    EXPECT_EQ(r.seen.size(), 3u);
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalled) {
    int sender = 0;
    Recorder first, second;
    first.center.addObserver_selector_name_object(
        &first,
        [&](const Notification&) {
            first.seen.push_back("first");
            first.center.removeObserver(&second);
        },
        "Ping", &sender);
    // Registered after the first observer, so its turn is still to come when the first handler
    // removes it in the middle of the post.
    second.observe("Ping", &sender, "second");
    first.center.postNotification({"Ping", &sender});
    EXPECT_EQ(first.seen, std::vector<std::string>{"first"});
    EXPECT_TRUE(second.seen.empty());
}

TEST(NotificationQueue, PostsOnlyWhenTheLoopIsIdleAndMergesSameNameAndSender) {
    int a = 0, b = 0;
    Recorder r;
    r.observe("Got", &a, "a");
    r.observe("Got", &b, "b");
    enqueueIdle("Got", &a);
    enqueueIdle("Got", &b);
    // Same name and sender as the first entry, so it merges with that one and "a" is delivered
    // once, ahead of "b".
    enqueueIdle("Got", &a);
    EXPECT_TRUE(r.seen.empty());
    drain();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"a", "b"}));
}

TEST(NotificationQueue, WhatAHandlerEnqueuesWaitsForTheNextIdleMoment) {
    int sender = 0;
    Recorder r;
    int deliveries = 0;
    r.center.addObserver_selector_name_object(
        &r,
        [&](const Notification&) {
            ++deliveries;
            if (deliveries == 1) {
                enqueueIdle("Again", &sender);
                // The handler that enqueued it is still running: nothing is delivered here.
                EXPECT_EQ(deliveries, 1);
            }
        },
        "Again", &sender);
    enqueueIdle("Again", &sender);
    // A single pass delivers the first notification. The one its handler enqueues must wait for
    // the second pass, so a handler that keeps enqueuing cannot hold the loop in one pass.
    RunLoop::main().runOnce(0ms);
    EXPECT_EQ(deliveries, 1);
    RunLoop::main().runOnce(0ms);
    EXPECT_EQ(deliveries, 2);
}

TEST(NotificationQueue, ADyingSenderTakesItsWaitingNotificationsAlong) {
    int gone = 0, kept = 0;
    Recorder r;
    r.observe("Got", &gone, "gone");
    r.observe("Got", &kept, "kept");
    enqueueIdle("Got", &gone);
    enqueueIdle("Got", &kept);
    // Entries hold only the sender's address, so they have to be taken out before the sender is
    // gone. The other sender's entry stays.
    NotificationQueue::defaultQueue().dequeueNotificationsFromSender(&gone);
    drain();
    EXPECT_EQ(r.seen, std::vector<std::string>{"kept"});
}

}  // namespace
