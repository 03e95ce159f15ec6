// Touches and the keyboard: where a touch is in each view, how unhandled touches travel up the
// responder chain to the screen's controller, and who holds the keyboard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/TextField.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace {

void expectNear(gfx::Point p, gfx::Point expected) {
    EXPECT_NEAR(p.x, expected.x, 1e-4f);
    EXPECT_NEAR(p.y, expected.y, 1e-4f);
}

// One touch is read in several views, so the conversions have to agree: point (10, 20) of the
// display doubles to (20, 40) in the canvas, and the canvas's own offset of 24 makes it (20, 64)
// in the window, which a null view stands for.
TEST(Touch, LocationGoesThroughFramesAndTransforms) {
    ui::Window window({0, 0, 320, 556});
    ui::View canvas({0, 24, 320, 480});
    ui::View display({0, 0, 320, 480});
    window.addSubview(&canvas);
    canvas.addSubview(&display);
    // Zoom 2 about the view's centre, as the canvas builds it: display point u shows at 2u.
    display.setTransform(gfx::translate(
        gfx::scale(gfx::translate(gfx::makeTranslation(0, 0), -160, -240), 2, 2), 160, 240));

    const ui::Touch t = ui::Touch::atPointInView(&display, {10, 20});
    expectNear(t.locationInView(&canvas), {20, 40});
    expectNear(t.locationInView(nullptr), {20, 64});
    expectNear(t.locationInView(&display), {10, 20});
    // A touch given by its window position goes the other way: 124.25 less the canvas's 24 is
    // 100.25, and undoing the zoom halves that to 50.125.
    const ui::Touch fromWindow({100.5f, 124.25f});
    expectNear(fromWindow.locationInView(&canvas), {100.5f, 100.25f});
    expectNear(fromWindow.locationInView(&display), {50.25f, 50.125f});
}

TEST(Touch, AFlatteningTransformMapsToTheCentre) {
    ui::View root({0, 0, 100, 100});
    ui::View v({10, 10, 40, 20});
    root.addSubview(&v);
    // A scale of zero has no inverse, and dividing by it would give infinities or NaN; the
    // conversion answers the centre of the 40 by 20 view instead.
    v.setTransform(gfx::makeScale(0, 0));
    expectNear(v.convertPoint_fromView({70, 70}, &root), {20, 10});
}

// A responder that records what reaches it.
struct Recorder : ui::ViewController {
    std::vector<std::string> calls;
    gfx::Point last;
    void touchesBegan_withEvent(const ui::TouchSet& t, const ui::Event*) override {
        calls.push_back("began");
        // The place is taken in the controller's own view, so setView has to come first; a null
        // view would give window coordinates.
        last = t.anyObject()->locationInView(view());
    }
    void touchesEnded_withEvent(const ui::TouchSet&, const ui::Event*) override {
        calls.push_back("ended");
    }
};

TEST(Responder, UnhandledTouchesReachTheScreensController) {
    ui::Window window({0, 0, 320, 556});
    ui::View screen({0, 24, 320, 480});
    ui::View child({10, 10, 50, 50});
    window.addSubview(&screen);
    screen.addSubview(&child);
    Recorder controller;
    controller.setView(&screen);
    // A view with a controller passes touches to it before its superview, and the controller
    // passes them on to what its view sits in, here the window.
    EXPECT_EQ(child.nextResponder(), &screen);
    EXPECT_EQ(screen.nextResponder(), &controller);
    EXPECT_EQ(controller.nextResponder(), &window);

    const ui::TouchSet touches{ui::Touch::atPointInView(&child, {5, 6})};
    child.touchesBegan_withEvent(touches, nullptr);
    child.touchesEnded_withEvent(touches, nullptr);
    child.touchesMoved_withEvent(touches, nullptr);  // the controller does not take moves
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"began", "ended"}));
    expectNear(controller.last, {15, 16});
    EXPECT_EQ(ui::TouchSet{}.anyObject(), nullptr);
}

TEST(Responder, OneFirstResponderAtATime) {
    ui::TextField a, b;
    ui::View plain;
    std::vector<ui::View::Change> changesOfA;
    a.setChangeHook([&](ui::View&, ui::View::Change c) { changesOfA.push_back(c); });
    EXPECT_FALSE(plain.becomeFirstResponder());
    EXPECT_TRUE(a.becomeFirstResponder());
    EXPECT_TRUE(a.isFirstResponder());
    EXPECT_TRUE(b.becomeFirstResponder());
    EXPECT_FALSE(a.isFirstResponder());
    EXPECT_TRUE(a.resignFirstResponder());  // not holding it: nothing happens
    EXPECT_EQ(ui::Responder::firstResponder(), &b);
    // The hook hears of focus twice, when a takes it and when a loses it to b; the resign that did
    // nothing adds no third.
    EXPECT_EQ(changesOfA, (std::vector<ui::View::Change>(2, ui::View::Change::Focus)));
    {
        // Taking the keyboard here pushes b out, so once c is destroyed nobody holds it: it does
        // not go back to b.
        ui::TextField c;
        c.becomeFirstResponder();
    }
    EXPECT_EQ(ui::Responder::firstResponder(), nullptr);  // gone with its holder
}

}  // namespace
