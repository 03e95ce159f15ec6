// Keys, the wheel and what the controls say about them, on the real widgets: Ctrl+Z undoes,
// Escape cancels and Return applies the screen on top, + − 0 zoom about the canvas's centre,
// the wheel zooms about the pointer; a text field keeps the keys it types; tooltips name the
// keys.
#include <gtest/gtest.h>
#include <QApplication>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <utility>
#include <vector>

#include "Classes/KVCanvasDisplay.h"
#include "tests/platform/qt/QtTesting.h"

namespace {

using testsupport::HttpReply;

struct KeysTest : ::testing::Test, qttest::AppFixture {
    KVCanvas& canvas() { return ui().canvas(); }
    QWidget& top() { return binder().windowWidget(); }
    QWidget& surface() { return qttest::widgetOf(binder(), *canvas().display); }
    void key(int k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(&top(), Qt::Key(k), modifiers);
        qttest::settle(binder());
    }
    void paint() {
        QTest::mousePress(&surface(), Qt::LeftButton, {}, QPoint(40, 40));
        QTest::mouseMove(&surface(), QPoint(90, 60));
        QTest::mouseRelease(&surface(), Qt::LeftButton, {}, QPoint(90, 60));
    }
    // Two fingers down at the first pair of points, through the others, lifted at the last.
    void twoFingers(const std::vector<std::pair<QPoint, QPoint>>& steps) {
        QTest::touchEvent(&surface(), touchscreen()).press(0, steps[0].first);
        QTest::touchEvent(&surface(), touchscreen())
            .move(0, steps[0].first)
            .press(1, steps[0].second);
        for (std::size_t i = 1; i < steps.size(); ++i)
            QTest::touchEvent(&surface(), touchscreen())
                .move(0, steps[i].first)
                .move(1, steps[i].second);
        QTest::touchEvent(&surface(), touchscreen())
            .release(0, steps.back().first)
            .release(1, steps.back().second);
    }
    static QPointingDevice* touchscreen() {
        static QPointingDevice* device = QTest::createTouchDevice();
        return device;
    }
    void expectZoom(float scale, float shiftX, float shiftY) {
        EXPECT_FLOAT_EQ(canvas().zoom_scale, scale);
        EXPECT_FLOAT_EQ(canvas().shift_x, shiftX);
        EXPECT_FLOAT_EQ(canvas().shift_y, shiftY);
    }
};

TEST_F(KeysTest, CtrlZUndoesOnTheCanvasOnly) {
    server.setFallback(HttpReply{200, ""});
    paint();
    paint();
    ASSERT_EQ(canvas().strokes_history.size(), 2u);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
    // In the nickname field Ctrl+Z is the field's own.
    qttest::clickCenter(binder(), ui().canvas_button);
    qttest::settle(binder());
    QWidget* field = QApplication::focusWidget();
    QTest::keyClick(field != nullptr ? field : &top(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
}

// Ctrl+Shift+Z and Ctrl+Y redo the stroke undone, under a new key; neither ever undoes.
TEST_F(KeysTest, CtrlShiftZAndCtrlYRedoAndNeverUndo) {
    server.setFallback(HttpReply{200, ""});
    paint();
    ASSERT_EQ(canvas().strokes_history.size(), 1u);
    const StrokeKey painted = canvas().strokes_history.begin()->first;
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);  // nothing undone yet: nothing
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(canvas().strokes_history.empty());
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(canvas().strokes_history.size(), 1u);
    EXPECT_NE(canvas().strokes_history.begin()->first, painted);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
    EXPECT_TRUE(qttest::widgetOf(binder(), ui().redo_button).toolTip().contains("Ctrl+Shift+Z"));
}

// Space held with a drag, and the middle button, move the picture by the drag in every mode
// and paint nothing.
TEST_F(KeysTest, SpaceDragAndMiddleDragPanAndPaintNothing) {
    for (int mode = 0; mode < 3; ++mode) {
        ui().draw_mode_button.setSelectedSegmentIndex(mode);
        ui().draw_mode_button.sendAction();
        key(Qt::Key_0);
        QTest::keyPress(&top(), Qt::Key_Space);
        QTest::mousePress(&surface(), Qt::LeftButton, {}, QPoint(40, 40));
        QTest::mouseMove(&surface(), QPoint(70, 30));
        QTest::mouseMove(&surface(), QPoint(90, 60));
        QTest::mouseRelease(&surface(), Qt::LeftButton, {}, QPoint(90, 60));
        QTest::keyRelease(&top(), Qt::Key_Space);
        expectZoom(1.0f, 50.0f, 20.0f);

        QTest::mousePress(&surface(), Qt::MiddleButton, {}, QPoint(100, 100));
        QTest::mouseMove(&surface(), QPoint(80, 130));
        QTest::mouseRelease(&surface(), Qt::MiddleButton, {}, QPoint(80, 130));
        expectZoom(1.0f, 30.0f, 50.0f);
        EXPECT_TRUE(canvas().strokes_history.empty()) << mode;
        EXPECT_FALSE(canvas().on_stroke);
    }
    // Once Space is up, the left button paints again.
    ui().draw_mode_button.setSelectedSegmentIndex(0);
    ui().draw_mode_button.sendAction();
    server.setFallback(HttpReply{200, ""});
    paint();
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
}

TEST_F(KeysTest, EscapeCancelsAndReturnAppliesTheScreenOnTop) {
    qttest::clickCenter(binder(), ui().pen_button);
    qttest::settle(binder());
    ui().pen_width_slider.setValue(20.0f);
    key(Qt::Key_Escape);
    EXPECT_EQ(ui().topScreen(), nullptr);
    EXPECT_EQ(canvas().pen_properties.width, 3);

    qttest::clickCenter(binder(), ui().pen_button);
    qttest::settle(binder());
    ui().pendlgcolbox.sendAction();  // the picker over the pen dialog
    qttest::settle(binder());
    ASSERT_EQ(ui().topScreen(), &ui().hsbcolorpickercontroller);
    key(Qt::Key_Escape);  // the picker only
    EXPECT_EQ(ui().topScreen(), &ui().penpropviewcontroller);
    ui().pen_width_slider.setValue(20.0f);
    key(Qt::Key_Return);
    EXPECT_EQ(ui().topScreen(), nullptr);
    EXPECT_EQ(canvas().pen_properties.width, 20);

    qttest::clickCenter(binder(), ui().canvas_button);
    qttest::settle(binder());
    key(Qt::Key_Escape);
    EXPECT_EQ(ui().topScreen(), nullptr);
}

TEST_F(KeysTest, PlusMinusAndZeroZoomAboutTheCentre) {
    key(Qt::Key_Plus);
    expectZoom(1.25f, -40.0f, -60.0f);  // the centre (160, 240) stays where it is
    key(Qt::Key_0);
    expectZoom(1.0f, 0.0f, 0.0f);
    key(Qt::Key_Minus);
    expectZoom(0.8f, 32.0f, 48.0f);
    for (int i = 0; i < 20; ++i) key(Qt::Key_Minus);
    EXPECT_FLOAT_EQ(canvas().zoom_scale, std::exp(-2.0f));  // the slider's range
    key(Qt::Key_0);
    // Typed into the search field, + is text.
    qttest::clickCenter(binder(), ui().canvas_button);
    qttest::settle(binder());
    qttest::clickCenter(binder(), ui().search_bar);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Plus);
    expectZoom(1.0f, 0.0f, 0.0f);
}

// The slider's pivot before any touch is the canvas's centre.
TEST_F(KeysTest, TheWheelZoomsAboutThePointerAndTheSliderAboutTheCentre) {
    ui().draw_mode_button.setSelectedSegmentIndex(2);
    ui().draw_mode_button.sendAction();
    ui().zoom_slider.setValue(40.0f * std::log(2.0f));
    ui().zoom_slider.sendAction();
    expectZoom(2.0f, -160.0f, -240.0f);
    EXPECT_FALSE(ui().zoom_slider.isHidden());

    key(Qt::Key_0);
    const QPointF at(100, 50);
    QWheelEvent wheel(at, surface().mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&surface(), &wheel);
    expectZoom(1.2f, 100.0f - 1.2f * 100.0f, 50.0f - 1.2f * 50.0f);
    EXPECT_FLOAT_EQ(ui().zoom_slider.value(), float(std::log(1.2f) * 40.0));  // follows
}

// Two fingers moving apart zoom about their middle, in pen mode too, and paint nothing.
TEST_F(KeysTest, APinchZoomsAboutItsMiddleAndPaintsNothing) {
    twoFingers({{QPoint(100, 200), QPoint(140, 200)}, {QPoint(90, 200), QPoint(150, 200)}});
    EXPECT_TRUE(canvas().strokes_history.empty());
    EXPECT_FALSE(canvas().on_stroke);
    // 40 apart, then 60: one and a half times, about (120, 200).
    expectZoom(1.5f, 120.0f - 1.5f * 120.0f, 200.0f - 1.5f * 200.0f);
}

// Two fingers dragging together move the picture with their middle and paint nothing, in pen
// mode too; a two-finger tap undoes, a three-finger tap redoes.
TEST_F(KeysTest, TwoFingersPanAndFingerTapsUndoAndRedo) {
    twoFingers({{QPoint(100, 200), QPoint(140, 200)},
                {QPoint(110, 230), QPoint(150, 230)},
                {QPoint(120, 240), QPoint(160, 240)}});
    EXPECT_TRUE(canvas().strokes_history.empty());
    EXPECT_FALSE(canvas().on_stroke);
    expectZoom(1.0f, 20.0f, 40.0f);

    server.setFallback(HttpReply{200, ""});
    key(Qt::Key_0);
    paint();
    ASSERT_EQ(canvas().strokes_history.size(), 1u);
    QTest::touchEvent(&surface(), touchscreen())
        .press(0, QPoint(100, 200))
        .press(1, QPoint(160, 200));
    QTest::touchEvent(&surface(), touchscreen())
        .release(0, QPoint(101, 201))
        .release(1, QPoint(160, 200));
    EXPECT_TRUE(canvas().strokes_history.empty());
    QTest::touchEvent(&surface(), touchscreen())
        .press(0, QPoint(100, 200))
        .press(1, QPoint(160, 200))
        .press(2, QPoint(220, 200));
    QTest::touchEvent(&surface(), touchscreen())
        .release(0, QPoint(100, 200))
        .release(1, QPoint(160, 200))
        .release(2, QPoint(220, 200));
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
    expectZoom(1.0f, 0.0f, 0.0f);  // taps move nothing
}

TEST_F(KeysTest, TheControlsNameTheirKeysAndLayersTheirBlends) {
    EXPECT_TRUE(qttest::widgetOf(binder(), ui().undo_button).toolTip().contains("Ctrl+Z"));
    qttest::clickCenter(binder(), ui().pen_button);
    qttest::settle(binder());
    EXPECT_TRUE(qttest::widgetOf(binder(), ui().penBar.left).toolTip().contains("Esc"));
    EXPECT_TRUE(qttest::widgetOf(binder(), ui().penBar.right).toolTip().contains("Return"));
    EXPECT_EQ(ui().layer_btns.titleForSegmentAtIndex(1), "2 Multiply");
    EXPECT_EQ(ui().layer_btns.titleForSegmentAtIndex(2), "3 Screen");
}

}  // namespace
