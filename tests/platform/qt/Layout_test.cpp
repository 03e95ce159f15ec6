// The interface layout: a phone held upright, every control at least 44 points each way, the
// zoom slider over the canvas in zoom mode only, the eyedropper's swatch hidden until a pick,
// modal screens sliding over the canvas inside the window, one typeface.
#include <gtest/gtest.h>
#include <QFontInfo>
#include <QTest>
#include <cmath>
#include <functional>

#include "platform/qt/ViewWidget.h"
#include "tests/platform/qt/QtTesting.h"

namespace {

struct LayoutTest : ::testing::Test, qttest::AppFixture {};

// Every control of a hierarchy, with the size a finger gets on it.
void forEachControl(const ui::View& v, const std::function<void(const ui::View&, gfx::Size)>& f) {
    if (const auto* s = dynamic_cast<const ui::SegmentedControl*>(&v)) {
        f(v, {v.bounds().width / float(s->numberOfSegments()), v.bounds().height});
    } else if (dynamic_cast<const ui::Control*>(&v) != nullptr ||
               dynamic_cast<const ui::TableView*>(&v) != nullptr) {
        f(v, {v.bounds().width, v.bounds().height});
    }
    for (const ui::View* sub : v.subviews()) forEachControl(*sub, f);
}

TEST_F(LayoutTest, EveryTouchTargetIsAtLeast44Points) {
    int controls = 0;
    const auto check = [&](const ui::View& v, gfx::Size size) {
        ++controls;
        EXPECT_GE(size.width, 44.0f) << typeid(v).name();
        EXPECT_GE(size.height, 44.0f) << typeid(v).name();
    };
    const ui::View* screens[] = {&ui().window, &ui().penView, &ui().pickerView, &ui().nicknameView};
    for (const ui::View* screen : screens) forEachControl(*screen, check);
    EXPECT_GE(ui().search_result_table.rowHeight(), 44.0f);
    EXPECT_GE(ui().hueLine.bounds().height, 44.0f);
    EXPECT_GE(ui().satBriBox.bounds().height, 44.0f);
    EXPECT_GT(controls, 20);
}

TEST_F(LayoutTest, APhoneHeldUprightAtAWholeScale) {
    EXPECT_EQ(binder().windowWidget().size(), QSize(320, 556));
    EXPECT_EQ(ui().canvas().frame(), (gfx::Rect{0, 24, 320, 480}));
    EXPECT_EQ(ui().canvas().superview(), &ui().window);  // put there at launch
    EXPECT_LT(ui().info_label.convertPoint_toView({0, 0}, nullptr).y, 24.0f);
    EXPECT_EQ(ui().toolbar.frame().y, 504.0f);
    EXPECT_EQ(ui().spuit_view.frame().width, 40.0f);
    EXPECT_EQ(ui().spuit_view.frame().height, 40.0f);
    EXPECT_TRUE(ui().spuit_view.isHidden());
    EXPECT_FALSE(qttest::widgetOf(binder(), ui().spuit_view).isVisible());
    EXPECT_EQ(QFontInfo(qttest::widgetOf(binder(), ui().info_label).font()).family(),
              "DejaVu Sans");
}

struct LayoutAtScale3 : ::testing::Test, qttest::AppFixture {
    LayoutAtScale3() : qttest::AppFixture(3) {}
};

TEST_F(LayoutAtScale3, EveryPointIsThreePixels) {
    EXPECT_EQ(binder().windowWidget().size(), QSize(960, 1668));
    EXPECT_EQ(qttest::widgetOf(binder(), ui().pen_button).geometry(), QRect(672, 12, 132, 132));
}

TEST_F(LayoutTest, TheZoomSliderShowsInZoomModeOnlyOverTheCanvas) {
    ui::Slider& zoom = ui().zoom_slider;
    EXPECT_EQ(zoom.superview(), &ui().canvas());
    EXPECT_FLOAT_EQ(std::exp(zoom.minimumValue() / 40.0f), std::exp(-2.0f));
    EXPECT_FLOAT_EQ(std::exp(zoom.maximumValue() / 40.0f), std::exp(3.0f));
    EXPECT_FALSE(qttest::widgetOf(binder(), zoom).isVisible());
    const ui::SegmentedControl& mode = ui().draw_mode_button;
    const float third = mode.bounds().width / 3.0f;
    qttest::click(binder(), mode, QPointF(2.5 * third, 20));
    EXPECT_EQ(mode.selectedSegmentIndex(), 2);
    EXPECT_TRUE(qttest::widgetOf(binder(), zoom).isVisible());
    // Dragging the slider to its right end zooms by e^3 about the last point.
    QWidget& slider = qttest::widgetOf(binder(), zoom);
    QTest::mouseClick(&slider, Qt::LeftButton, {},
                      QPoint(slider.width() - 18, slider.height() / 2));
    EXPECT_FLOAT_EQ(ui().canvas().zoom_scale, std::exp(3.0f));
    qttest::click(binder(), mode, QPointF(0.5 * third, 20));
    EXPECT_FALSE(qttest::widgetOf(binder(), zoom).isVisible());
}

TEST_F(LayoutTest, ModalScreensSlideUpAndAwayInsideTheWindow) {
    qttest::clickCenter(binder(), ui().canvas_button);
    ASSERT_TRUE(binder().isAnimating());
    QWidget& screen = qttest::widgetOf(binder(), ui().nicknameView);
    EXPECT_EQ(screen.parentWidget(), &binder().windowWidget());
    EXPECT_GT(screen.y(), 0);                              // on its way up
    qttest::clickCenter(binder(), ui().nicknameBar.left);  // input waits while a screen moves
    qttest::settle(binder());
    EXPECT_EQ(ui().viewController.modalViewController(), &ui().nicknameviewcontroller);
    EXPECT_EQ(screen.geometry(), QRect(0, 0, 320, 556));
    qttest::clickCenter(binder(), ui().nicknameBar.left);
    EXPECT_TRUE(binder().isAnimating());  // a picture of the screen slides away
    EXPECT_EQ(binder().widgetOf(&ui().nicknameView), nullptr);
    qttest::settle(binder());
    EXPECT_EQ(ui().viewController.modalViewController(), nullptr);
}

}  // namespace
