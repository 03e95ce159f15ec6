// The canvas on the screen: touches and the mouse reach it once each, truncated to whole
// points, and what the window shows is the canvas's picture, pixel for pixel and through the
// zoom transform, refined at the screen's resolution once a deep zoom rests.
#include <gtest/gtest.h>
#include <QImage>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTest>
#include <QTouchEvent>
#include <array>
#include <iterator>

#include "Classes/KVCanvasDisplay.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/qt/Theme.h"
#include "platform/qt/ViewWidget.h"
#include "tests/platform/qt/QtTesting.h"

namespace {

// The device is made on the first call and kept for the whole run, so the press, move and release
// of one gesture all name the same device.
QPointingDevice* touchscreen() {
    static QPointingDevice* device = QTest::createTouchDevice();
    return device;
}

// The picture's pixel as the window should show it.
QRgb shown(gfx::Pixel p) {
    return qRgba(int(gfx::redOf(p)), int(gfx::greenOf(p)), int(gfx::blueOf(p)),
                 int(gfx::alphaOf(p)));
}

// At the default scale of 1 a window pixel is one canvas point, and the tests that compare 320 ×
// 480 pixels directly depend on that. The scale goes to the fixture's constructor because it has
// to be known before the interface is built.
struct CanvasTest : ::testing::Test, qttest::AppFixture {
    explicit CanvasTest(int scale = 1) : qttest::AppFixture(scale) {}
    KVCanvas& canvas() { return ui().canvas(); }
    // The display's widget, which takes the touches over the picture.
    QWidget& surface() { return qttest::widgetOf(binder(), *canvas().display); }
    // The grab renders the whole window at the time of the call, so no test has to wait for a
    // paint event. It includes the strip above the canvas, which is why canvas row y is read at
    // top + y.
    QImage window() { return binder().windowWidget().grab().toImage(); }
};

// TEST_F builds its fixture without arguments, so another scale needs a type of its own.
struct CanvasAtScale2 : CanvasTest {
    CanvasAtScale2() : CanvasTest(2) {}
};

TEST_F(CanvasAtScale2, TouchesArriveTruncatedByTheFirstPoint) {
    ui().draw_mode_button.setSelectedSegmentIndex(2);  // zoom mode keeps the raw point
    // The sequence that touchEvent returns sends its event when it is destroyed at the end of the
    // statement. Press and release therefore need separate statements, while calls chained in one
    // statement form a single event.
    QTest::touchEvent(&surface(), touchscreen()).press(0, QPoint(21, 41));
    // Half points tell truncation from rounding: 21 / 2 = 10.5 and 41 / 2 = 20.5 would round to 11
    // and 21.
    EXPECT_EQ(canvas().last_x, 10);  // 10.5 points
    EXPECT_EQ(canvas().last_y, 20);
    QTest::touchEvent(&surface(), touchscreen()).release(0, QPoint(21, 41));
    QTest::touchEvent(&surface(), touchscreen()).press(0, QPoint(1, 7)).press(1, QPoint(300, 300));
    EXPECT_EQ(canvas().last_x, 0);  // 0.5, 3.5 points; the second finger is not forwarded
    EXPECT_EQ(canvas().last_y, 3);
    QTest::touchEvent(&surface(), touchscreen())
        .release(0, QPoint(1, 7))
        .release(1, QPoint(300, 300));
}

TEST_F(CanvasTest, ATouchStrokeAndAMouseStrokeArriveOnceEach) {
    QTest::touchEvent(&surface(), touchscreen()).press(0, QPoint(10, 20));
    QTest::touchEvent(&surface(), touchscreen()).move(0, QPoint(15, 20));
    QTest::touchEvent(&surface(), touchscreen()).move(0, QPoint(15, 30));
    QTest::touchEvent(&surface(), touchscreen()).release(0, QPoint(15, 30));
    ASSERT_EQ(canvas().strokes_history.size(), 1u);
    const KVStroke& touched = canvas().strokes_history.begin()->second;
    // The press and each move add one point. The release repeats the last position and adds none,
    // so there are three entries and not four.
    EXPECT_EQ(touched.points_x, (std::vector<std::int32_t>{10, 15, 15}));
    EXPECT_EQ(touched.points_y, (std::vector<std::int32_t>{20, 20, 30}));

    QTest::mousePress(&surface(), Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(&surface(), QPoint(120, 110));
    QTest::mouseRelease(&surface(), Qt::LeftButton, {}, QPoint(120, 110));
    QTest::mouseClick(&surface(), Qt::RightButton, {}, QPoint(50, 50));  // not a finger
    EXPECT_EQ(canvas().strokes_history.size(), 2u);
    // The array holds only the mouse stroke's points; nothing is left in it from the touch stroke,
    // and the right click has not replaced them.
    EXPECT_EQ(canvas().x_array, (std::vector<std::int32_t>{100, 120}));
}

TEST_F(CanvasTest, MadeUpEventsAreIgnored) {
    // Only the last argument sets this event apart from a real left press, so ignoring it must
    // depend on the event's source.
    QMouseEvent fromTouch(QEvent::MouseButtonPress, QPointF(30, 30), QPointF(30, 54),
                          QPointF(30, 54), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier,
                          Qt::MouseEventSynthesizedBySystem);
    QCoreApplication::sendEvent(&surface(), &fromTouch);
    EXPECT_FALSE(canvas().on_stroke);

    // The reverse case is a touch event whose device is of type Mouse. The event's own type looks
    // like a real finger, so the device has to be looked at.
    QPointingDevice mouseLike(
        QStringLiteral("touch from the mouse"), 4711, QInputDevice::DeviceType::Mouse,
        QPointingDevice::PointerType::Generic, QInputDevice::Capability::Position, 1, 3);
    QTouchEvent fromMouse(
        QEvent::TouchBegin, &mouseLike, Qt::NoModifier,
        {QEventPoint(0, QEventPoint::State::Pressed, QPointF(30, 54), QPointF(30, 54))});
    QCoreApplication::sendEvent(&surface(), &fromMouse);
    EXPECT_FALSE(canvas().on_stroke);
}

TEST_F(CanvasTest, TouchesBeforeTheBitmapsExistAreDropped) {
    // The display lets go of its bitmap before the canvas releases its own, so at no step can the
    // display refer to released pixels.
    canvas().display->display_bitmap = nullptr;
    canvas().display_bitmap.reset();
    QTest::touchEvent(&surface(), touchscreen()).press(0, QPoint(10, 20));
    QTest::touchEvent(&surface(), touchscreen()).release(0, QPoint(10, 20));
    QTest::mouseClick(&surface(), Qt::LeftButton, {}, QPoint(10, 20));
    EXPECT_TRUE(canvas().strokes_history.empty());
    EXPECT_FALSE(canvas().on_stroke);
    surface().repaint();  // draws nothing without a bitmap
}

TEST_F(CanvasTest, TheWindowShowsThePicturePixelForPixel) {
    canvas().pen_properties.width = 9;
    // The value is above the int32 maximum, hence the unsigned literal and the cast. Its three low
    // bytes differ, so exchanged colour channels would show up as differing pixels.
    canvas().pen_properties.color = std::int32_t(0xFF3366CCu);
    QTest::touchEvent(&surface(), touchscreen()).press(0, QPoint(40, 60));
    for (int i = 1; i <= 20; ++i)
        QTest::touchEvent(&surface(), touchscreen()).move(0, QPoint(40 + 11 * i, 60 + 7 * i));
    QTest::touchEvent(&surface(), touchscreen()).release(0, QPoint(260, 200));
    const QImage shot = window();
    const int top = int(app::MainInterface::StatusHeight);
    int differing = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 320; ++x)
            differing += shot.pixel(x, top + y) != shown(canvas().display_bitmap[y * 320 + x]);
    EXPECT_EQ(differing, 0);
    // Step i = 10 of the loop passes through (40 + 110, 60 + 70) = (150, 130). Without this check
    // a blank window over a blank bitmap would pass as well.
    EXPECT_NE(shot.pixel(150, top + 130), qRgb(255, 255, 255));  // the stroke is there
}

// What the window shows while a stroke is being painted is what its replay from the history
// draws: a translucent, wide stroke that doubles back on itself, mid-stroke and after the lift.
TEST_F(CanvasTest, WhileAStrokeIsPaintedTheWindowShowsItsReplay) {
    server.setFallback(testsupport::HttpReply{200, ""});
    canvas().pen_properties.width = 21;
    canvas().pen_properties.density = 90;
    canvas().pen_properties.color = std::int32_t(0xFF3366CCu);
    // Builds the expected picture from nothing: the history first, then the unfinished stroke, if
    // there is one, on its layer, and the three layers composed last. The array owns the layers'
    // pixels and ls only points into them, so the array must outlive the drawing.
    const auto replayed = [&](const KVStroke* painting) {
        std::array<gfx::PixelArray, 3> layers;
        for (auto& l : layers) l = gfx::allocatePixels(320 * 480);
        const StrokeRenderer renderer(320, 480);
        const StrokeRenderer::Layers ls{layers[0].get(), layers[1].get(), layers[2].get()};
        renderer.redraw(canvas().strokes_history, ls);
        if (painting != nullptr) renderer.drawOnLayer(*painting, ls);
        gfx::PixelArray display = gfx::allocatePixels(320 * 480);
        renderer.composeLayers({ls[0], ls[1], ls[2]}, display.get(), renderer.bounds());
        return display;
    };
    const auto differing = [&](const gfx::PixelArray& expected) {
        const QImage shot = window();
        const int top = int(app::MainInterface::StatusHeight);
        int n = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 320; ++x)
                n += shot.pixel(x, top + y) != shown(expected[std::size_t(y) * 320 + x]);
        return n;
    };
    // A copy, kept by hand, of what the canvas should be collecting: the same pen and the same
    // points, added in step with the mouse events.
    KVStroke painting;
    painting.pen_properties = canvas().pen_properties;
    // The path returns to its own track: the last point, (90, 100), is about 14 pixels from the
    // third, (80, 110), less than the pen's width of 21. Paint laid twice there would come out
    // denser than the replay.
    const int xs[] = {40, 60, 80, 100, 120, 100, 80, 60, 70, 90};
    const int ys[] = {100, 104, 110, 118, 128, 138, 146, 152, 120, 100};
    QTest::mousePress(&surface(), Qt::LeftButton, {}, QPoint(xs[0], ys[0]));
    painting.points_x = {xs[0]};
    painting.points_y = {ys[0]};
    for (std::size_t i = 1; i < std::size(xs); ++i) {
        QTest::mouseMove(&surface(), QPoint(xs[i], ys[i]));
        painting.points_x.push_back(xs[i]);
        painting.points_y.push_back(ys[i]);
    }
    EXPECT_EQ(differing(replayed(&painting)), 0);
    QTest::mouseRelease(&surface(), Qt::LeftButton, {}, QPoint(xs[9], ys[9]));
    ASSERT_EQ(canvas().strokes_history.size(), 1u);
    // The lifted stroke is now in the history, so nothing is passed as being painted; drawing it
    // again would double its translucent paint.
    EXPECT_EQ(differing(replayed(nullptr)), 0);
}

TEST_F(CanvasTest, TheZoomTransformShowsEachPixelWhereItBelongs) {
    const gfx::Pixel red = gfx::makePixel(255, 255, 0, 0);
    canvas().display_bitmap[20 * 320 + 10] = red;
    canvas().last_x = canvas().last_y = 0;
    canvas().setZoomScale(2.0f);  // about (0, 0): canvas pixel u shows at 2u
    canvas().display->setNeedsDisplay();
    const QImage shot = window();
    const int top = int(app::MainInterface::StatusHeight);
    for (const QPoint p : {QPoint(20, 40), QPoint(21, 40), QPoint(20, 41), QPoint(21, 41)})
        EXPECT_EQ(shot.pixel(p.x(), top + p.y()), qRgb(255, 0, 0)) << p.x() << "," << p.y();
    // Three of these points touch the 2 × 2 block from outside; (10, 20) is where the pixel would
    // show without zoom.
    for (const QPoint p : {QPoint(19, 40), QPoint(22, 41), QPoint(20, 42), QPoint(10, 20)})
        EXPECT_EQ(shot.pixel(p.x(), top + p.y()), qRgb(255, 255, 255)) << p.x() << "," << p.y();

    canvas().last_x = 320, canvas().last_y = 480;
    canvas().setZoomScale(0.5f);  // about the bottom-right corner: the surround shows
    const QImage out = window();
    const QRgb surround = qtui::theme::qcolor(canvas().backgroundColor()).rgb();
    // If the surround were white too, the two checks below could not tell it from the picture.
    EXPECT_NE(surround, qRgb(255, 255, 255));
    EXPECT_EQ(out.pixel(10, top + 10), surround);
    EXPECT_EQ(out.pixel(300, top + 460), qRgb(255, 255, 255));
}

TEST_F(CanvasTest, AZoomedWindowShowsRefinedPixelsOnceItRests) {
    KVStroke line;
    line.server_time = line.client_time = 1;
    line.pen_properties.width = 3;
    line.points_x = {130, 190};
    line.points_y = {200, 280};
    canvas().strokes_history = {{StrokeKey(1, 1), line}};
    // Assigning the history draws nothing by itself, so the layers have to be redrawn before the
    // line can be seen.
    canvas().redrawStrokes(canvas().layerBitmaps());
    // The pivot is the middle of the line from (130, 200) to (190, 280), which keeps the line in
    // view at 8 times. Both coordinates are multiples of 8, so the blocks start at whole multiples
    // of 8.
    canvas().last_x = 160, canvas().last_y = 240;
    canvas().setZoomScale(8.0f);  // canvas pixels are 8 × 8 blocks of the window, at whole
                                  // multiples of 8 from the view's corner
    const int top = int(app::MainInterface::StatusHeight);
    // Blocks of the window that show more than one value.
    const auto unevenBlocks = [&](const QImage& shot) {
        int uneven = 0;
        for (int by = 0; by < 480; by += 8)
            for (int bx = 0; bx < 320; bx += 8) {
                const QRgb first = shot.pixel(bx, top + by);
                bool even = true;
                for (int y = by; y < by + 8 && even; ++y)
                    for (int x = bx; x < bx + 8 && even; ++x)
                        even = shot.pixel(x, top + y) == first;
                uneven += !even;
            }
        return uneven;
    };
    // Taken before the event loop runs again, this still shows the enlarged bitmap, where each
    // block is one canvas pixel.
    EXPECT_EQ(unevenBlocks(window()), 0);

    // Waits up to 250 × 20 ms, about 5 seconds, and stops as soon as the refined picture is shown.
    for (int i = 0; i < 250 && !canvas().refined_view.shown(); ++i) qttest::spin(20);
    ASSERT_TRUE(canvas().refined_view.shown());
    const QImage shot = window();
    EXPECT_GT(unevenBlocks(shot), 20);  // the line's edges, in steps of the screen's pixels
    const gfx::Image refined = canvas().refined_view.image();
    ASSERT_EQ(refined.width, 320);
    ASSERT_EQ(refined.height, 480);
    // Uneven blocks alone would not prove which picture is on the screen; this compares the window
    // with the refined image pixel for pixel.
    int differing = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 320; ++x)
            differing += shot.pixel(x, top + y) != shown(refined.row(y)[x]);
    EXPECT_EQ(differing, 0);
}

}  // namespace
