// The app's lifecycle on Qt: the saved state is drawn at launch, before Qt's loop takes the
// first touch; closing the window or Quit ends the loop, and the termination notice saves
// the state once.
#include <gtest/gtest.h>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "platform/foundation/UserDefaults.h"
#include "tests/platform/qt/QtTesting.h"
#include "tests/support/ScreenCases.h"

namespace {

struct LifecycleTest : ::testing::Test, qttest::AppFixture {
    LifecycleTest() : qttest::AppFixture(1, false) {}
    std::optional<std::string> savedCanvasID() const {
        foundation::UserDefaults file(profile.path() / "defaults.sqlite3");
        return file.stringForKey("CanvasID");
    }
};

TEST_F(LifecycleTest, TheSavedPictureIsDrawnAtLaunch) {
    foundation::UserDefaults& store = foundation::UserDefaults::standardUserDefaults();
    store.setObject_forKey(foundation::UserDefaults::Array{testsupport::savedStroke().toString()},
                           "StrokesHistory");
    store.setObject_forKey(std::string("lemon@2"), "CanvasID");
    EXPECT_FALSE(binder().windowWidget().isVisible());

    host->launch();  // no event has been handled yet
    EXPECT_TRUE(binder().windowWidget().isVisible());
    EXPECT_EQ(ui().canvas().strokes_history.size(), 1u);
    EXPECT_EQ(ui().info_label.text(), "1 Normal \u00b7 lemon@2");
    const QImage shot = binder().windowWidget().grab().toImage();
    EXPECT_EQ(shot.pixel(120, 24 + 200), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(120, 24 + 100), qRgb(255, 255, 255));
}

TEST_F(LifecycleTest, ClosingTheWindowEndsTheLoopAndTheStateIsSavedOnce) {
    host->launch();
    ui().canvas().canvas_id = "kiwi@1";
    QTimer::singleShot(0, [this] { binder().windowWidget().close(); });
    EXPECT_EQ(QApplication::exec(), 0);
    host->terminate();
    EXPECT_EQ(savedCanvasID(), "kiwi@1");
    ui().canvas().canvas_id = "kiwi@2";
    host->terminate();
    EXPECT_EQ(savedCanvasID(), "kiwi@1");
}

TEST_F(LifecycleTest, QuitEndsTheLoop) {
    host->launch();
    QWidget& window = binder().windowWidget();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTimer::singleShot(
        0, [&window] { QTest::keyClick(window.windowHandle(), Qt::Key_Q, Qt::ControlModifier); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(3); });  // the test's own limit
    EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
