// A window that fits: the whole layout scales by any factor to the window's size, centred in it,
// the canvas crisp at whole multiples and filtered otherwise; the first window is about 80% of
// the screen's height, and the size of the last run comes back.
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include "Classes/KVCanvasDisplay.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/platform/qt/QtTesting.h"

namespace {

struct WindowTest : ::testing::Test, qttest::AppFixture {
    explicit WindowTest(int scale = 1) : qttest::AppFixture(scale) {}
    QWidget& top() { return binder().windowWidget(); }
    QRect placed(const ui::View& v) {
        QWidget& w = qttest::widgetOf(binder(), v);
        return QRect(w.mapTo(&top(), QPoint(0, 0)), w.size());
    }
    void resizeTo(int w, int h) {
        top().resize(w, h);
        qttest::spin(20);
    }
};

struct FirstWindowTest : WindowTest {
    FirstWindowTest() : WindowTest(0) {}
};

TEST_F(WindowTest, TheLayoutScalesToTheWindowCentred) {
    const struct {
        int width, height;
        double scale;
        QRect canvas, toolbar;
    } cases[] = {
        {640, 1112, 2.0, {0, 48, 640, 960}, {0, 1008, 640, 104}},
        {800, 1112, 2.0, {80, 48, 640, 960}, {80, 1008, 640, 104}},  // centred across
        {480, 834, 1.5, {0, 36, 480, 720}, {0, 756, 480, 78}},
        {320, 900, 1.0, {0, 196, 320, 480}, {0, 676, 320, 52}},  // and down
    };
    for (const auto& c : cases) {
        resizeTo(c.width, c.height);
        EXPECT_DOUBLE_EQ(binder().scale(), c.scale) << c.width << "x" << c.height;
        EXPECT_EQ(placed(ui().canvas()), c.canvas) << c.width << "x" << c.height;
        EXPECT_EQ(placed(ui().toolbar), c.toolbar) << c.width << "x" << c.height;
    }
    // A touch still lands on the canvas point under it.
    resizeTo(480, 834);
    ui().draw_mode_button.setSelectedSegmentIndex(2);
    qttest::click(binder(), *ui().canvas().display, QPointF(100, 200));
    EXPECT_EQ(ui().canvas().last_x, 100);
    EXPECT_EQ(ui().canvas().last_y, 200);
}

// A window made smaller than the layout can be read stops at the smallest legible size: the
// status line's 12-point text never drops below 10 pixels.
TEST_F(WindowTest, TheSmallestWindowKeepsTheStatusTextLegible) {
    resizeTo(300, 400);
    EXPECT_GE(top().width(), 267);
    EXPECT_GE(top().height(), 464);
    EXPECT_GE(ui().info_label.fontSize() * binder().scale(), 10.0 - 1e-9);
}

TEST_F(WindowTest, TheCanvasIsCrispAtWholeMultiplesAndFilteredOtherwise) {
    KVCanvas& canvas = ui().canvas();
    // Black and white columns, one pixel each, at the backing scale the window has now.
    const auto columns = [&] {
        const int w = 320 * canvas.backingScale(), h = 480 * canvas.backingScale();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                canvas.display_bitmap[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                    x % 2 == 0 ? gfx::kOpaqueBlack : gfx::kOpaqueWhite;
        canvas.display->setNeedsDisplay();
    };
    const auto greys = [&] {
        columns();
        const QImage shot = top().grab().toImage();
        const QRect r = placed(canvas);
        int between = 0;
        for (int x = r.left() + 20; x < r.left() + 60; ++x) {
            const int g = qGray(shot.pixel(x, r.top() + r.height() / 2));
            between += g > 10 && g < 245;
        }
        return between;
    };
    resizeTo(640, 1112);
    EXPECT_EQ(greys(), 0);
    resizeTo(480, 834);
    EXPECT_GT(greys(), 0);
}

TEST_F(FirstWindowTest, TheFirstWindowFillsMostOfTheScreenAndTheLastSizeComesBack) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_NEAR(top().height(), 0.8 * screen->availableGeometry().height(), 2.0);
    top().resize(400, 560);
    host->terminate();
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults().stringForKey("WindowSize"),
              "400x560");
    const auto make = [](ui::ScriptedRun::Console&) {
        return std::make_unique<qttest::InterfaceApp>();
    };
    qtui::AppHost again(make, 0);
    EXPECT_EQ(again.binder().windowWidget().size(), QSize(400, 560));
}

}  // namespace
