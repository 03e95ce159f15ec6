// The run loop inside Qt's loop: libcurl's transfers progress through socket notifiers and a
// timer, their callbacks and the idle notifications arrive from Qt's loop only, never from
// inside the call that caused them.
#include <gtest/gtest.h>
#include <QTest>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/URLConnection.h"
#include "platform/qt/EventLoopDriver.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using testsupport::HttpReply;
using namespace std::chrono_literals;

// Records a connection's reports and enqueues an idle notification from its last one.
struct Recorder : foundation::URLConnectionDelegate {
    // The delegate's methods and the test's observer write to this one list, so it also records
    // their order.
    std::vector<std::string> events;
    std::string body;
    void connection_didReceiveData(foundation::URLConnection&, std::string_view data) override {
        // A body may come in several pieces, so they are joined here.
        body.append(data);
    }
    void connectionDidFinishLoading(foundation::URLConnection&, long status) override {
        events.push_back("finished " + std::to_string(status));
        // Were the notification posted from inside this call, "notified" would come before
        // "handler returns" in the list. The sender is this recorder, which the observer's object
        // filter has to match.
        foundation::NotificationQueue::defaultQueue().enqueueNotification_postingStyle(
            {"EventLoopTest", this}, foundation::PostingStyle::PostWhenIdle);
        events.push_back("handler returns");
    }
    void connection_didFailWithError(foundation::URLConnection&,
                                     const foundation::URLError&) override {
        events.push_back("failed");
    }
};

foundation::URLRequest post(const std::string& url, double timeout = 10.0) {
    foundation::URLRequest r = foundation::URLRequest::requestWithURL(url);
    r.setHTTPMethod("POST");
    r.setHTTPBody("hello");
    r.setTimeoutInterval(timeout);
    return r;
}

TEST(EventLoopDriver, TransfersAndIdleNotificationsComeFromQtsLoop) {
    // Declared first, the driver exists before the connection starts and is destroyed after it.
    qtui::EventLoopDriver driver;
    testsupport::ScriptedHttpServer server;
    // The body is longer than libcurl hands over in one callback, so the transfer needs several
    // turns.
    server.script({HttpReply{200, std::string(200000, 'x')}});
    Recorder recorder;
    foundation::NotificationCenter::defaultCenter().addObserver_selector_name_object(
        &recorder, [&](const foundation::Notification&) { recorder.events.push_back("notified"); },
        "EventLoopTest", &recorder);
    foundation::URLConnection connection(post(server.url()), recorder);
    EXPECT_TRUE(recorder.events.empty());  // nothing from inside the call
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder.events.size() == 3; }, 10000));
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"finished 200", "handler returns", "notified"}));
    EXPECT_EQ(recorder.body.size(), 200000u);
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"hello"});
    // Gives the loop time to deal with the finished transfer's socket before the count is read.
    QTest::qWait(50);
    EXPECT_EQ(driver.watchedSockets(), 0u);
    // The default centre outlives this test and the observer refers to the local recorder, so it
    // must be removed before the recorder goes.
    foundation::NotificationCenter::defaultCenter().removeObserver(&recorder);
}

TEST(EventLoopDriver, LibcurlsTimerEndsAStalledRequest) {
    qtui::EventLoopDriver driver;
    testsupport::ScriptedHttpServer server;
    HttpReply held{200, "late"};
    // The server keeps this reply back until releaseHeld, so only the timeout of 0.3 seconds can
    // end the request.
    held.held = true;
    server.script({held});
    Recorder recorder;
    foundation::URLConnection connection(post(server.url(), 0.3), recorder);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !recorder.events.empty(); }, 5000));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"failed"});
    // Released after the checks, so the late reply cannot affect what they see.
    server.releaseHeld();
}

}  // namespace
