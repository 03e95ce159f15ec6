// The toolkit's objects as the backend and the application see them: state, hierarchy,
// redraw requests, the change hook and the action.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/ui/Label.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/View.h"

namespace {

TEST(View, SubviewsKeepTheirOrderAndLeaveWhenDestroyed) {
    ui::View root({0, 0, 320, 480});
    ui::View a, b;
    auto c = std::make_unique<ui::View>();
    root.addSubview(&a);
    root.addSubview(&b);
    root.insertSubview_atIndex(c.get(), 0);
    EXPECT_EQ(root.subviews(), (std::vector<ui::View*>{c.get(), &a, &b}));
    EXPECT_EQ(c->superview(), &root);
    root.insertSubview_atIndex(&b, 99);  // already there: moved to the end
    EXPECT_EQ(root.subviews(), (std::vector<ui::View*>{c.get(), &a, &b}));
    // Views do not own their subviews; a destroyed view takes itself out of its superview's list,
    // which would otherwise keep a dangling pointer.
    c.reset();
    EXPECT_EQ(root.subviews(), (std::vector<ui::View*>{&a, &b}));
    {
        ui::View other;
        other.addSubview(&a);  // moved from root
        EXPECT_EQ(root.subviews(), std::vector<ui::View*>{&b});
    }
    // The other direction: when a superview goes, its subviews live on and their link to it is
    // cleared.
    EXPECT_EQ(a.superview(), nullptr);
}

TEST(View, GeometryAndAppearance) {
    ui::View v({10, 20, 100, 50});
    EXPECT_EQ(v.bounds(), (gfx::Rect{0, 0, 100, 50}));
    EXPECT_EQ(v.center(), (gfx::Point{60, 45}));
    v.setCenter({50, 50});
    // Moving the centre keeps the size: 50 - 100/2 gives x 0 and 50 - 50/2 gives y 25.
    EXPECT_EQ(v.frame(), (gfx::Rect{0, 25, 100, 50}));
    v.setHidden(true);
    EXPECT_TRUE(v.isHidden());
    v.setBackgroundColor(gfx::Color::fromRGB(1, 0, 0));
    EXPECT_EQ(v.backgroundColor(), gfx::Color::fromRGB(1, 0, 0));
    v.setTransform(gfx::makeScale(2, 2));
    EXPECT_EQ(v.transform(), gfx::makeScale(2, 2));
}

TEST(View, RedrawRequestsAreKeptCutAndBounded) {
    ui::View v({0, 0, 320, 480});
    std::vector<ui::View::Change> changes;
    v.setChangeHook([&](ui::View&, ui::View::Change c) { changes.push_back(c); });
    v.setNeedsDisplayInRect({8, 18, 10, 5});
    // Cut to the bounds: x runs from -5 to 15, so 0 to 15 is left, and y from 470 to 490 stops at
    // 480, giving {0, 470, 15, 10}.
    v.setNeedsDisplayInRect({-5, 470, 20, 20});
    v.setNeedsDisplayInRect({400, 10, 5, 5});  // wholly outside: dropped
    EXPECT_EQ(v.needsDisplayAreas(), (std::vector<gfx::Rect>{{8, 18, 10, 5}, {0, 470, 15, 10}}));
    EXPECT_FALSE(v.needsDisplayWhole());
    // The dropped area reports no change, so three requests call the hook twice.
    EXPECT_EQ(changes, std::vector<ui::View::Change>(2, ui::View::Change::Display));
    // Forty unit squares down the diagonal press on the limit of kept areas. Whatever is merged to
    // stay within it, the furthest edges must survive: 40 across from the last square and 480 down
    // from the earlier strip.
    for (int i = 0; i < 40; ++i) v.setNeedsDisplayInRect({float(i), float(i), 1, 1});
    ASSERT_LE(v.needsDisplayAreas().size(), ui::View::kMaxAreas);
    float x1 = 0, y1 = 0;
    for (const gfx::Rect& r : v.needsDisplayAreas())
        x1 = std::max(x1, r.x + r.width), y1 = std::max(y1, r.y + r.height);
    EXPECT_EQ(x1, 40.0f);  // merged, not lost
    EXPECT_EQ(y1, 480.0f);
    v.setNeedsDisplay();
    EXPECT_TRUE(v.needsDisplayWhole());
    v.clearNeedsDisplay();
    EXPECT_FALSE(v.needsDisplayWhole());
    EXPECT_TRUE(v.needsDisplayAreas().empty());
}

TEST(Controls, ActionsGoToTheTargetWithTheSender) {
    ui::SegmentedControl mode({"pen", "spuit", "zoom"});
    ui::Object* sender = nullptr;
    int fired = 0;
    mode.setAction([&](ui::Object* s) { sender = s, ++fired; });
    mode.setSelectedSegmentIndex(2);  // a change by the code fires no action
    EXPECT_EQ(fired, 0);
    mode.sendAction();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(sender, &mode);
    EXPECT_EQ(mode.selectedSegmentIndex(), 2);
    // Three segments have indices 0 to 2, so 3 clears the selection instead of keeping 2; asking
    // for a missing title gives an empty string.
    mode.setSelectedSegmentIndex(3);
    EXPECT_EQ(mode.selectedSegmentIndex(), ui::SegmentedControl::kNoSegment);
    EXPECT_EQ(mode.titleForSegmentAtIndex(1), "spuit");
    EXPECT_EQ(mode.titleForSegmentAtIndex(7), "");
    ui::Slider none;
    none.sendAction();  // no action set: nothing happens
}

TEST(Controls, SliderStaysInItsRange) {
    ui::Slider s;
    s.setMinimumValue(-100);
    s.setMaximumValue(100);
    s.setValue(27.7f);
    EXPECT_EQ(s.value(), 27.7f);
    s.setValue(1e9f);
    EXPECT_EQ(s.value(), 100.0f);
    // Comparisons with NaN are false, so a plain clamp would let it through and leave the slider
    // without a usable value; here the value stays at 100.
    s.setValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(s.value(), 100.0f);
    s.setMaximumValue(-200);  // passes the minimum, which follows
    EXPECT_EQ(s.minimumValue(), -200.0f);
    // The range is now the single point -200, so the value is pulled down from 100 with it.
    EXPECT_EQ(s.value(), -200.0f);
}

TEST(Controls, TextChangesReachTheHook) {
    ui::Label label;
    ui::SearchBar search;
    int changes = 0;
    const auto count = [&](ui::View&, ui::View::Change c) {
        // Other kinds of change are left out, so the final count of 2 means one content change for
        // each setText.
        if (c == ui::View::Change::Content) ++changes;
    };
    label.setChangeHook(count);
    search.setChangeHook(count);
    label.setText("layer:1 kiwi@20100315092805121");
    search.setText("kiwi");
    EXPECT_EQ(label.text(), "layer:1 kiwi@20100315092805121");
    EXPECT_EQ(search.text(), "kiwi");
    EXPECT_EQ(changes, 2);
}

}  // namespace
