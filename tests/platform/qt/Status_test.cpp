// What the app tells the user about the server, on the real widgets against a scripted server:
// the sync indicator in the status line through a failure and a refusal, and the
// notices over the canvas that say what happened in words.
#include <gtest/gtest.h>
#include <QTest>
#include <chrono>
#include <functional>

#include "Classes/KVCanvasDisplay.h"
#include "tests/platform/qt/QtTesting.h"

namespace {

using testsupport::HttpReply;

struct StatusTest : ::testing::Test, qttest::AppFixture {
    QWidget& surface() { return qttest::widgetOf(binder(), *ui().canvas().display); }
    void paint(int y) {
        QTest::mousePress(&surface(), Qt::LeftButton, {}, QPoint(40, y));
        QTest::mouseMove(&surface(), QPoint(90, y));
        QTest::mouseRelease(&surface(), Qt::LeftButton, {}, QPoint(90, y));
    }
    // Turns Qt's loop until the condition holds, for at most `seconds`.
    bool spinUntil(const std::function<bool()>& done, double seconds = 5.0) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            qttest::spin(10);
        }
        return true;
    }
    std::string indicator() const { return ui().sync_label.text(); }
    std::string notice() const {
        return ui().notice_label.isHidden() ? std::string() : ui().notice_label.text();
    }
};

TEST_F(StatusTest, TheIndicatorFollowsAFailureAndARefusal) {
    server.setFallback(HttpReply{200, ""});
    server.route("/canvas/", HttpReply{404, "no stream here\n"});  // the change stream stays off
    server.script({HttpReply{503, "busy\n"}, HttpReply{400, "stroke too wide\nmore\n"}});
    EXPECT_TRUE(spinUntil([&] { return indicator() == "all sent"; }));
    EXPECT_EQ(notice(), "");

    paint(40);
    ASSERT_TRUE(spinUntil([&] { return indicator() == "offline · 1 waiting"; }));
    EXPECT_EQ(notice(), "could not reach the server");
    // The next stroke sends the head again at once: refused this time, then the stroke itself
    // goes through.
    paint(60);
    ASSERT_TRUE(spinUntil([&] { return notice() == "stroke refused: HTTP 400: stroke too wide"; }))
        << notice();
    // Nothing waits, but the canvas's stream is refused: never "all sent" while disconnected.
    EXPECT_TRUE(spinUntil([&] { return indicator() == "reconnecting…"; }));
    EXPECT_EQ(server.bodies().size(), 3u);
}

TEST_F(StatusTest, ANoticeGoesAfterAFewSeconds) {
    ui().viewController.showNotice("hello");
    EXPECT_EQ(notice(), "hello");
    EXPECT_TRUE(qttest::widgetOf(binder(), ui().notice_label).isVisible());
    EXPECT_TRUE(
        spinUntil([&] { return notice().empty(); }, KelvaroViewController::NoticeSeconds + 2.0));
}

// A notice takes the status line's place and never covers the canvas; a tap on the line shows
// the whole canvas id, which is also the line's tooltip.
TEST_F(StatusTest, NoticesAndTheWholeIdShowInTheStatusLine) {
    server.setFallback(HttpReply{200, ""});
    paint(40);
    const std::string id = ui().canvas().canvas_id;
    ASSERT_FALSE(id.empty());
    QWidget& top = binder().windowWidget();
    const auto placed = [&](const ui::View& v) {
        QWidget& w = qttest::widgetOf(binder(), v);
        return QRect(w.mapTo(&top, QPoint(0, 0)), w.size());
    };
    ui().viewController.showNotice("could not reach the server");
    EXPECT_TRUE(placed(ui().statusBar).contains(placed(ui().notice_label)));
    EXPECT_FALSE(placed(ui().notice_label).intersects(placed(ui().canvas())));
    EXPECT_EQ(qttest::widgetOf(binder(), ui().info_label).toolTip().toStdString(), id);
    const auto [name, when] = KelvaroViewController::describeCanvasID(id);
    EXPECT_EQ(ui().info_label.text(), "1 Normal \u00b7 " + name + " " + when);
    qttest::clickCenter(binder(), ui().info_label);
    EXPECT_EQ(notice(), id);
}

}  // namespace
