// Modal screens, the table view's loading and reuse, and the application's notices.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/TableView.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace {

using Transition = ui::ViewController::Transition;

// A window with a main screen, and two screens to present over it.
struct Screens : ::testing::Test {
    ui::Window window{{0, 0, 320, 556}};
    ui::View mainView{{0, 24, 320, 480}}, penView, pickerView;
    ui::ViewController main, pen, picker;
    std::vector<std::string> transitions;
    ui::ViewController::TransitionObserver previous;

    Screens() {
        window.addSubview(&mainView);
        main.setView(&mainView);
        pen.setView(&penView);
        picker.setView(&pickerView);
        previous = ui::ViewController::setTransitionObserver(
            [this](ui::ViewController& c, Transition t, bool animated) {
                const std::string who = &c == &pen ? "pen" : &c == &picker ? "picker" : "?";
                // A record reads as sign, name and mark: "+pen~" is the pen presented with
                // animation, "-picker" the picker dismissed without.
                transitions.push_back((t == Transition::Present ? "+" : "-") + who +
                                      (animated ? "~" : ""));
            });
    }
    // The observer is shared by all controllers and the lambda holds this fixture's address, so
    // leaving it installed would let a later transition call into a destroyed object.
    ~Screens() override { ui::ViewController::setTransitionObserver(previous); }
};

TEST_F(Screens, PresentedScreensCoverTheWindowAndGoBackInOrder) {
    main.presentModalViewController_animated(&pen, true);
    EXPECT_EQ(penView.superview(), &window);
    // A presented view is sized to the whole window, so it also covers the 24 points above the
    // main view and the 52 below it.
    EXPECT_EQ(penView.frame(), window.bounds());
    EXPECT_EQ(main.modalViewController(), &pen);
    EXPECT_EQ(pen.parentViewController(), &main);
    pen.presentModalViewController_animated(&picker, true);
    EXPECT_EQ(window.subviews().back(), &pickerView);

    main.presentModalViewController_animated(&picker, true);  // busy: nothing happens
    // The picker presents nothing itself, so the call goes to the pen, which presented it; only
    // the picker leaves and the pen stays in the window.
    picker.dismissModalViewControllerAnimated(true);          // asks its presenter
    EXPECT_EQ(pickerView.superview(), nullptr);
    EXPECT_EQ(pen.modalViewController(), nullptr);
    EXPECT_EQ(penView.superview(), &window);

    pen.presentModalViewController_animated(&picker, false);
    // Nested screens leave from the top down: the picker goes first and without animation, then
    // the pen with the animation asked for, hence "-picker" before "-pen~" in the record.
    main.dismissModalViewControllerAnimated(true);  // takes the picker along
    EXPECT_EQ(window.subviews(), std::vector<ui::View*>{&mainView});
    EXPECT_EQ(main.modalViewController(), nullptr);
    EXPECT_EQ(transitions, (std::vector<std::string>{"+pen~", "+picker~", "-picker~", "+picker",
                                                     "-picker", "-pen~"}));
    main.dismissModalViewControllerAnimated(true);  // nothing presented: nothing happens
    EXPECT_EQ(transitions.size(), 6u);
}

TEST_F(Screens, AScreenWithoutAWindowKeepsOnlyTheState) {
    ui::View loose;
    ui::ViewController alone;
    alone.setView(&loose);
    alone.presentModalViewController_animated(&pen, false);
    EXPECT_EQ(alone.modalViewController(), &pen);
    // With no window above the presenter's view there is nowhere to put the pen's view, but the
    // links between the two controllers are still set, and dismissing clears them.
    EXPECT_EQ(penView.superview(), nullptr);
    alone.dismissModalViewControllerAnimated(false);
    EXPECT_EQ(pen.parentViewController(), nullptr);
}

TEST_F(Screens, ControllerAndViewForgetEachOtherWhenOneGoes) {
    auto view = std::make_unique<ui::View>();
    ui::ViewController c;
    c.setView(view.get());
    // Neither side owns the other, so whichever is destroyed first has to clear the pointer held
    // by the one that stays; a stale one would be followed by the next use of the view or its
    // responder chain.
    view.reset();
    EXPECT_EQ(c.view(), nullptr);
    auto controller = std::make_unique<ui::ViewController>();
    ui::View v;
    controller->setView(&v);
    controller.reset();
    EXPECT_EQ(v.viewController(), nullptr);
    EXPECT_EQ(v.nextResponder(), nullptr);
}

// A data source over a list of texts that counts the cells it makes.
struct Rows : ui::TableViewDataSource, ui::TableViewDelegate {
    std::vector<std::string> texts;
    int made = 0;
    std::vector<int> chosen;
    int tableView_numberOfRowsInSection(ui::TableView&, int) override { return int(texts.size()); }
    std::unique_ptr<ui::TableViewCell> tableView_cellForRowAtIndexPath(
        ui::TableView& table, const ui::IndexPath& path) override {
        auto cell = table.dequeueReusableCellWithIdentifier("Row");
        // The pool gives null when it has no cell for this identifier; only then is one made and
        // counted. The text is set either way, since a reused cell last showed another row.
        if (!cell) cell = std::make_unique<ui::TableViewCell>(gfx::Rect{}, "Row"), ++made;
        cell->textLabel().setText(texts[std::size_t(path.row)]);
        return cell;
    }
    void tableView_didSelectRowAtIndexPath(ui::TableView&, const ui::IndexPath& path) override {
        chosen.push_back(path.row);
    }
};

TEST(TableView, LoadsEveryRowReusesCellsAndReportsChoices) {
    ui::TableView table({0, 0, 288, 300});
    Rows rows;
    table.setDataSource(&rows);
    table.setDelegate(&rows);
    int contentChanges = 0;
    table.setChangeHook([&](ui::View&, ui::View::Change c) {
        if (c == ui::View::Change::Content) ++contentChanges;
    });
    rows.texts = {"a@1", "b@2", "c@3"};
    table.reloadData();
    ASSERT_EQ(table.numberOfRowsInSection(0), 3);
    EXPECT_EQ(table.cellForRowAtIndexPath({0, 1})->textLabel().text(), "b@2");
    // Rows are stacked at 44 points each, so row 2 starts at 2 * 44 = 88, and a cell is as wide as
    // the table.
    EXPECT_EQ(table.cellForRowAtIndexPath({0, 2})->frame(), (gfx::Rect{0, 88, 288, 44}));
    EXPECT_EQ(table.cellForRowAtIndexPath({0, 3}), nullptr);

    rows.texts = {"d@4", "e@5"};
    table.reloadData();
    // The three old cells go back to the pool before the new rows are asked for; two are taken
    // again, so no fourth is made.
    EXPECT_EQ(rows.made, 3);  // both rows came from the pool
    EXPECT_EQ(table.cellForRowAtIndexPath({0, 0})->textLabel().text(), "d@4");
    rows.texts.clear();
    table.reloadData();
    EXPECT_EQ(table.numberOfRowsInSection(0), 0);
    // One content change for each of the three reloads, the one to an empty table included;
    // setting the cells' texts does not reach the table's hook.
    EXPECT_EQ(contentChanges, 3);

    rows.texts = {"f@6"};
    table.reloadData();
    table.userDidSelectRowAtIndexPath({0, 0});
    table.userDidSelectRowAtIndexPath({0, 1});  // no such row
    EXPECT_EQ(rows.chosen, std::vector<int>{0});
}

// Counts the notices it hears.
struct Notices : ui::ApplicationDelegate {
    std::vector<std::string> heard;
    void applicationDidFinishLaunching(ui::Application&) override { heard.push_back("launched"); }
    void applicationWillTerminate(ui::Application&) override { heard.push_back("terminating"); }
};

// Launch and termination are each announced once, and termination needs a launch first: the early
// call is dropped without using up the later one, and the repeats add nothing.
TEST(Application, EachNoticeReachesTheDelegateOnceInOrder) {
    Notices notices;
    ui::Application app(&notices);
    app.terminate();  // not launched yet: no one hears it
    app.finishLaunching();
    app.finishLaunching();
    app.terminate();
    app.terminate();
    EXPECT_EQ(notices.heard, (std::vector<std::string>{"launched", "terminating"}));
    EXPECT_TRUE(app.isTerminated());
}

}  // namespace
