// The main view controller headless, through the interface layout that wires it: touch
// forwarding, the pen dialog with the colour picker, the nickname screen and the canvas search
// (against a scripted server), and the app delegate's launch and termination.
#include "Classes/KelvaroViewController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <cmath>
#include <memory>
#include <optional>
#include <regex>

#include "Classes/KVCanvasDisplay.h"
#include "app/MainInterface.h"
#include "app/PenPreview.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ScreenCases.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using testsupport::HttpReply;
constexpr std::int32_t Black = std::int32_t(0xFF000000u);
constexpr std::int32_t White = -1;

std::int32_t rgb(std::uint32_t v) {
    return std::int32_t(0xFF000000u | v);
}

// The real interface layout, headless, its canvas posting to a scripted server; the names
// below are its objects, as the controller reaches them.
struct ControllerTest : ::testing::Test {
    testsupport::ScriptedHttpServer server;
    foundation::FixedClock clock{1268645285.120};  // 2010-03-15 09:28:05.120 GMT
    foundation::ScopedClock useClock{clock};
    std::vector<std::string> log;
    foundation::LogSink previousSink =
        foundation::setLogSink([this](std::string_view line) { log.emplace_back(line); });

    std::unique_ptr<app::MainInterface> interface = makeInterface();
    app::MainInterface& layout = *interface;
    ui::Window& window = layout.window;
    KVCanvas& canvas = layout.canvas();
    ui::SegmentedControl& mode = layout.draw_mode_button;
    ui::Label& info = layout.info_label;
    ui::SearchBar& search = layout.search_bar;

    KelvaroViewController& vc = layout.viewController;
    ui::ViewController &pen = layout.penpropviewcontroller,
                       &picker = layout.hsbcolorpickercontroller,
                       &nickname = layout.nicknameviewcontroller;
    ui::SegmentedControl& colors = layout.pen_color_btns;
    ui::Slider &width = layout.pen_width_slider, &density = layout.pen_density_slider,
               &hue = layout.hue_slider;
    ui::SegmentedControl& layers = layout.layer_btns;
    ui::Button& colorBox = layout.pendlgcolbox;
    ui::Button& penButton = layout.pen_button;
    ui::View& hsbBox = layout.penhsbcolbox;
    SatBriBox& field = layout.satBriBox;
    ui::TextField& nicknameField = layout.nickname_field;
    ui::TableView& results = layout.search_result_table;

    std::unique_ptr<app::MainInterface> makeInterface() {
        foundation::setSettings({server.url(), {}});
        return std::make_unique<app::MainInterface>();
    }

    ~ControllerTest() override { foundation::setLogSink(previousSink); }
    // Runs the loop until no search or open waits.
    bool loaded() {
        return foundation::RunLoop::main().runUntil([&] { return !vc.isLoading(); },
                                                    std::chrono::seconds(5));
    }

    void touch(void (KelvaroViewController::*phase)(const ui::TouchSet&, const ui::Event*), float x,
               float y) {
        (vc.*phase)({ui::Touch::atPointInView(&canvas, {x, y})}, nullptr);
    }
    void openPicker() {
        vc.showPenPropDialog(nullptr);
        vc.showHSBColorPicker(&colorBox);
    }
    std::int32_t pickedColor(float x, float y) {
        field.touchesBegan_withEvent({ui::Touch::atPointInView(&field, {x, y})}, nullptr);
        vc.applyHSBColorPicker(nullptr);
        return canvas.pen_properties.color;
    }
};

TEST_F(ControllerTest, TouchesReachTheCanvasTruncatedTowardZero) {
    mode.setSelectedSegmentIndex(2);  // zoom mode keeps the raw view point
    struct Case {
        float x, y;
        int cx, cy;
    };
    for (const Case& c : {Case{10.9f, 20.2f, 10, 20}, Case{-0.5f, 3.0f, 0, 3}}) {
        touch(&KelvaroViewController::touchesBegan_withEvent, c.x, c.y);
        EXPECT_EQ(canvas.last_x, c.cx);
        EXPECT_EQ(canvas.last_y, c.cy);
    }
}

TEST_F(ControllerTest, OneTouchOfASetGoesOnAndACancelEndsTheStroke) {
    ui::TouchSet two{ui::Touch::atPointInView(&canvas, {10, 20}),
                     ui::Touch::atPointInView(&canvas, {200, 300})};
    vc.touchesBegan_withEvent(two, nullptr);
    touch(&KelvaroViewController::touchesMoved_withEvent, 15, 20);
    EXPECT_EQ(canvas.x_array, (std::vector<std::int32_t>{10, 15}));
    touch(&KelvaroViewController::touchesCancelled_withEvent, 15, 20);
    EXPECT_FALSE(canvas.on_stroke);
    EXPECT_EQ(canvas.strokes_history.size(), 1u);
    vc.touchesBegan_withEvent(ui::TouchSet{}, nullptr);  // an empty set is ignored
    EXPECT_FALSE(canvas.on_stroke);
    // Cancelled before it moved (a pinch began): no stroke, not even a dot.
    const std::vector<gfx::Pixel> before(canvas.display_bitmap.get(),
                                         canvas.display_bitmap.get() + 320 * 480);
    touch(&KelvaroViewController::touchesBegan_withEvent, 50, 60);
    touch(&KelvaroViewController::touchesCancelled_withEvent, 50, 60);
    EXPECT_FALSE(canvas.on_stroke);
    EXPECT_EQ(canvas.strokes_history.size(), 1u);
    EXPECT_EQ(std::vector<gfx::Pixel>(canvas.display_bitmap.get(),
                                      canvas.display_bitmap.get() + 320 * 480),
              before);
}

TEST_F(ControllerTest, TouchesBeforeTheBitmapsExistAreDropped) {
    canvas.display->display_bitmap = nullptr;
    canvas.display_bitmap.reset();
    touch(&KelvaroViewController::touchesBegan_withEvent, 10, 20);
    touch(&KelvaroViewController::touchesEnded_withEvent, 10, 20);
    EXPECT_FALSE(canvas.on_stroke);
    EXPECT_TRUE(canvas.strokes_history.empty());
    KelvaroViewController without;
    without.touchesBegan_withEvent({ui::Touch({1, 1})}, nullptr);
}

TEST_F(ControllerTest, ThePenDialogOpensFromThePen) {
    vc.showPenPropDialog(nullptr);
    EXPECT_EQ(vc.modalViewController(), &pen);
    EXPECT_EQ(colors.selectedSegmentIndex(), 0);
    EXPECT_EQ(width.value(), 3.0f);
    EXPECT_EQ(width.minimumValue(), 1.0f);
    EXPECT_EQ(width.maximumValue(), 25.0f);
    EXPECT_EQ(density.value(), 128.0f);
    EXPECT_EQ(density.maximumValue(), 255.0f);
    EXPECT_EQ(layers.selectedSegmentIndex(), 0);
    EXPECT_EQ(colorBox.backgroundColor(), gfx::Color::fromRGB(0, 0, 0));
    vc.dismissPenPropDialog(nullptr);

    canvas.pen_properties.color = rgb(0x123456);  // as the eyedropper leaves it
    canvas.pen_properties.density = 255;          // the button shows the colour itself
    vc.showPenPropDialog(nullptr);
    EXPECT_EQ(colors.selectedSegmentIndex(), 2);
    EXPECT_EQ(penButton.backgroundColor(), colorBox.backgroundColor());
}

// A slider stands for the nearest whole number, so both ends are reached short of the track's
// very end: a density dragged to 254.6 is 255, not 254.
TEST_F(ControllerTest, ApplyTakesTheNearestStepAndSetsTheLayerCancelKeepsThem) {
    struct Case {
        float width, density;
        int applied_width, applied_density;
    };
    for (const Case& c :
         {Case{12.9f, 0.4f, 13, 0}, Case{24.6f, 254.6f, 25, 255}, Case{1.4f, 127.5f, 1, 128}}) {
        vc.showPenPropDialog(nullptr);
        width.setValue(c.width);
        density.setValue(c.density);
        layout.showSliderValues();
        EXPECT_EQ(layout.densityValue.text(), std::to_string(c.applied_density));
        vc.applyPenPropDialog(nullptr);
        EXPECT_EQ(canvas.pen_properties.width, c.applied_width);
        EXPECT_EQ(canvas.pen_properties.density, c.applied_density);
    }
    vc.showPenPropDialog(nullptr);
    width.setValue(12.9f);
    layers.setSelectedSegmentIndex(1);
    vc.applyPenPropDialog(nullptr);
    EXPECT_EQ(canvas.layer_index, 1u);
    EXPECT_EQ(info.text(), layers.titleForSegmentAtIndex(1));  // "2 Multiply", as the dialog says
    EXPECT_EQ(vc.modalViewController(), nullptr);

    vc.showPenPropDialog(nullptr);
    colors.setSelectedSegmentIndex(1);
    vc.penRadioButtonPressed(&colors);
    width.setValue(20);
    layers.setSelectedSegmentIndex(2);
    vc.dismissPenPropDialog(nullptr);
    EXPECT_EQ(canvas.pen_properties.color, White);  // the colour stays
    EXPECT_EQ(canvas.pen_properties.width, 13);
    EXPECT_EQ(canvas.layer_index, 1u);
    EXPECT_EQ(penButton.backgroundColor(), gfx::Color::fromRGB(1, 1, 1));
}

TEST_F(ControllerTest, ThePickerSeedsTheHueFromThePenColour) {
    for (const testsupport::HueCase& c : testsupport::HueSeeding) {
        SCOPED_TRACE(c.color);
        canvas.pen_properties.color = rgb(c.color);
        openPicker();
        EXPECT_NEAR(hue.value(), c.hue, 1e-6f);
        EXPECT_EQ(pen.modalViewController(), &picker);
        vc.dismissHSBColorPicker(nullptr);
        vc.dismissPenPropDialog(nullptr);
    }
    hue.setValue(0.3f);
    for (std::uint32_t grey : {0x000000u, 0xFFFFFFu, 0x808080u}) {
        canvas.pen_properties.color = rgb(grey);
        openPicker();
        EXPECT_EQ(hue.value(), 0.3f);
        vc.dismissPenPropDialog(nullptr);
    }
}

TEST_F(ControllerTest, ApplyingThePickerTakesTheColourBox) {
    canvas.pen_properties.color = rgb(0x336699);
    openPicker();
    vc.applyHSBColorPicker(nullptr);  // the field untouched: the same colour
    EXPECT_EQ(canvas.pen_properties.color, rgb(0x336699));
    EXPECT_EQ(colors.selectedSegmentIndex(), 2);
    EXPECT_EQ(pen.modalViewController(), nullptr);
    EXPECT_EQ(vc.modalViewController(), &pen);

    vc.showHSBColorPicker(&colorBox);
    EXPECT_EQ(pickedColor(0, 0), White);  // pure white, shown under the colour segment
    EXPECT_EQ(colors.selectedSegmentIndex(), 2);
    vc.dismissPenPropDialog(nullptr);
    vc.showPenPropDialog(nullptr);
    EXPECT_EQ(colors.selectedSegmentIndex(), 1);
}

TEST_F(ControllerTest, CancellingThePickerChangesNothingAndTheSegmentReopensIt) {
    canvas.pen_properties.color = rgb(0x00FF00);
    openPicker();
    field.touchesBegan_withEvent({ui::Touch::atPointInView(&field, {288, 0})}, nullptr);
    vc.dismissHSBColorPicker(nullptr);
    EXPECT_EQ(canvas.pen_properties.color, rgb(0x00FF00));
    const gfx::Color shown = hsbBox.backgroundColor();
    hue.setValue(0.9f);
    colors.setSelectedSegmentIndex(2);
    vc.penRadioButtonPressed(&colors);  // opens the picker as it was left
    EXPECT_EQ(pen.modalViewController(), &picker);
    EXPECT_EQ(hue.value(), 0.9f);
    EXPECT_EQ(hsbBox.backgroundColor(), shown);
    EXPECT_EQ(pickedColor(288, 288), Black);
}

TEST_F(ControllerTest, TheNicknameIsTakenWithoutBlanks) {
    canvas.setNickname("kiwi");
    vc.showNicknameView(nullptr);
    EXPECT_EQ(nicknameField.text(), "kiwi");
    EXPECT_EQ(vc.modalViewController(), &nickname);
    nicknameField.becomeFirstResponder();
    nicknameField.setText(" two words ");
    vc.nicknameChanged(&nicknameField);
    EXPECT_EQ(canvas.user_nickname, "twowords");
    EXPECT_EQ(nicknameField.text(), "twowords") << "the field shows the nickname as taken";
    EXPECT_FALSE(nicknameField.isFirstResponder());
    EXPECT_EQ(vc.modalViewController(), &nickname);  // the screen stays open
    vc.dismissNicknameView(nullptr);
    vc.showNicknameView(nullptr);
    EXPECT_EQ(nicknameField.text(), "twowords");
    // Ids begin with the nickname, and the server takes ids of at most 256 bytes without
    // blanks or control characters: the nickname has none and at most 64 bytes, cut before a
    // character that would not fit; an empty one keeps the nickname there was.
    const std::string e = "\xC3\xA9";  // two bytes
    const struct {
        std::string typed, taken;
    } cases[] = {
        {"tab\tand\nline", "tabandline"},
        {std::string(300, 'k'), std::string(64, 'k')},
        {std::string(63, 'a') + e, std::string(63, 'a')},
        {std::string(62, 'a') + e, std::string(62, 'a') + e},
        {"   ", std::string(62, 'a') + e},
    };
    for (const auto& c : cases) {
        nicknameField.setText(c.typed);
        vc.nicknameChanged(&nicknameField);
        EXPECT_EQ(canvas.user_nickname, c.taken) << c.typed;
        EXPECT_EQ(nicknameField.text(), c.taken) << c.typed;
    }
}

TEST_F(ControllerTest, ANewCanvasTakesTheNicknameTypedAndNotConfirmed) {
    server.script({HttpReply{200, ""}});
    vc.showNicknameView(nullptr);
    nicknameField.becomeFirstResponder();
    nicknameField.setText("lemon");
    vc.newCanvasPressed(nullptr);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(canvas.user_nickname, "lemon");
    EXPECT_EQ(canvas.canvas_id.rfind("lemon@", 0), 0u) << canvas.canvas_id;
}

TEST_F(ControllerTest, ASearchListsTheCanvasesAndOpensTheChosenOne) {
    canvas.canvas_id = "kiwi@20100315092805121";
    server.script({HttpReply{200, "lemon@1\nlemon@2\nlemon@3\n"},
                   HttpReply{200,
                             "lemon@2: append:  client_time:5 server_time:7 user_name:lemon@0 "
                             "pen_properties:color=ffff0000,width=8,density=255 layer:0 "
                             "points: 40-40 41-41\n"}});
    vc.showNicknameView(nullptr);
    search.setText("lem on");
    search.becomeFirstResponder();
    vc.searchBarSearchButtonClicked(&search);
    EXPECT_FALSE(search.isFirstResponder());
    EXPECT_EQ(log.back(), "search canvas lemon");
    ASSERT_TRUE(loaded());
    ASSERT_EQ(results.numberOfRowsInSection(0), 3);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(results.cellForRowAtIndexPath({0, row})->textLabel().text(),
                  "lemon@" + std::to_string(row + 1));
    EXPECT_EQ(results.cellForRowAtIndexPath({0, 0})->reuseIdentifier(), "SearchResult");

    results.userDidSelectRowAtIndexPath({0, 1});
    ASSERT_TRUE(loaded());
    EXPECT_EQ(canvas.canvas_id, "lemon@2");
    EXPECT_EQ(vc.modalViewController(), nullptr);
    EXPECT_EQ(info.text(), "1 Normal \u00b7 lemon@2");  // an id of another shape stands as it is
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{
                                   "kiwi@20100315092805121: search_canvas_list: nickname:lemon",
                                   "lemon@2: get_strokes: "}));
    EXPECT_TRUE(canvas.sync_agent.queued_commands.empty());
    EXPECT_EQ(vc.canvas_list.size(), 3u);  // the list survives the screen
}

// The search field opens what a link or an id names at once, and says why it cannot open one
// of another server; any other text is a nickname to search for.
TEST(SearchField, ALinkOrAnIdNamesItsCanvas) {
    const std::string ours = "http://127.0.0.1:8080/";
    const struct {
        std::string text;
        std::optional<std::string> canvas;
        std::string problem;
    } cases[] = {
        {"http://127.0.0.1:8080/#anna@20261225183100123", "anna@20261225183100123", ""},
        {"http://127.0.0.1:8080#a%20b%40c@1", "a b@c@1", "that link names no canvas"},
        {"http://127.0.0.1:8080/#a%40b@1", "a@b@1", ""},
        {"http://127.0.0.1:8080/canvas/anna@1.png?scale=2", "anna@1", ""},
        {"http://10.0.0.7:8080/#anna@1", "anna@1",
         "that link is to another server: http://10.0.0.7:8080/"},
        {"http://127.0.0.1:8080/#", "", "that link names no canvas"},
        {"anna@20261225183100123", "anna@20261225183100123", ""},
        {"anna@2026122518310012", std::nullopt, ""},  // 16 digits: a nickname
        {"anna", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto linked = KelvaroViewController::linkedCanvas(c.text, ours);
        ASSERT_EQ(linked.has_value(), c.canvas.has_value()) << c.text;
        if (!linked) continue;
        EXPECT_EQ(linked->problem, c.problem) << c.text;
        if (c.problem.empty()) {
            EXPECT_EQ(linked->canvas, *c.canvas) << c.text;
        }
    }
}

// A pasted link opens its canvas without a search; a search that finds nothing says so in the
// list; a row says when its canvas was last painted and by whom it was found, once the server
// has told, and the canvas in use is marked.
TEST_F(ControllerTest, APastedLinkOpensItsCanvasAndAnEmptySearchSaysSo) {
    server.route("/canvas/", HttpReply{404, "no\n"});
    server.route("/canvases?nickname=k",
                 HttpReply{200, "kiwi@20100315092805121 1268645000999 -\nlemon@2 0 kiwi@3\n"});
    server.route("/canvases", HttpReply{404, "no\n"});
    canvas.canvas_id = "kiwi@20100315092805121";
    server.script({HttpReply{200,
                             "lemon@2: append:  client_time:5 server_time:7 user_name:lemon@0 "
                             "points: 40-40 41-41\n"},
                   HttpReply{200, ""}, HttpReply{200, "kiwi@20100315092805121\nlemon@2\n"}});
    search.setText(server.url() + "#lemon@2");
    vc.searchBarSearchButtonClicked(&search);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(canvas.canvas_id, "lemon@2");
    EXPECT_EQ(canvas.strokes_history.size(), 1u);

    search.setText("zzz");
    vc.searchBarSearchButtonClicked(&search);
    ASSERT_TRUE(loaded());
    ASSERT_EQ(results.numberOfRowsInSection(0), 1);
    EXPECT_EQ(results.cellForRowAtIndexPath({0, 0})->textLabel().text(), "No canvases of 'zzz'");
    results.userDidSelectRowAtIndexPath({0, 0});
    EXPECT_FALSE(vc.isLoading());

    search.setText("k");
    vc.searchBarSearchButtonClicked(&search);
    ASSERT_TRUE(loaded());
    ASSERT_EQ(results.numberOfRowsInSection(0), 2);
    const auto detail = [&](int row) {
        return results.cellForRowAtIndexPath({0, row})->detailTextLabel().text();
    };
    EXPECT_EQ(detail(1), "open now");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return detail(1) != "open now"; },
                                                     std::chrono::seconds(5)));
    EXPECT_EQ(detail(0), "painted " + KelvaroViewController::localMinute(1268645000));
    EXPECT_EQ(detail(1), "by kiwi · open now");
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{
                  "lemon@2: get_strokes: ", "lemon@2: search_canvas_list: nickname:zzz",
                  "lemon@2: search_canvas_list: nickname:k"}));
}

// A row's lines come from the id: the nickname, and the GMT time of its digits in local time;
// an id of another shape is shown whole. Picture URLs carry the id percent-encoded.
TEST(SearchRows, TheIdTellsTheNicknameAndTheLocalTime) {
    const char* zone = std::getenv("TZ");
    const std::string saved = zone != nullptr ? zone : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    const struct {
        std::string id, name, when;
    } cases[] = {
        {"alice@20261223223845123", "alice", "2026-12-23 17:38"},
        {"a@b@20260701000000000", "a@b", "2026-06-30 20:00"},
        {"alice@2026122322384512", "alice@2026122322384512", ""},    // 16 digits
        {"alice@2026122322384512x", "alice@2026122322384512x", ""},  // not all digits
        {"20261223223845123", "20261223223845123", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto [name, when] = KelvaroViewController::describeCanvasID(c.id);
        EXPECT_EQ(name, c.name) << c.id;
        EXPECT_EQ(when, c.when) << c.id;
    }
    if (zone != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The lines of a failed reply are not results, and the previous ones stay.
TEST_F(ControllerTest, AFailedSearchKeepsTheList) {
    server.route("/canvas/", HttpReply{404, "no\n"});   // the change stream stays away
    server.route("/canvases", HttpReply{404, "no\n"});  // and the rows' details
    server.script({HttpReply{200, "lemon@1\nlemon@2\n"}, HttpReply{500, "lemon@9\n"}});
    search.setText("lemon");
    vc.searchBarSearchButtonClicked(&search);
    ASSERT_TRUE(loaded());
    ASSERT_EQ(results.numberOfRowsInSection(0), 2);
    vc.searchBarSearchButtonClicked(&search);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(results.numberOfRowsInSection(0), 2);
    EXPECT_EQ(vc.canvas_list, (std::vector<std::string>{"lemon@1", "lemon@2"}));
    EXPECT_EQ(vc.notice(), "search failed: could not reach the server");
}

TEST_F(ControllerTest, ANewCanvasGetsAFreshIdAndClosesTheScreen) {
    canvas.canvas_id = "lemon@2";
    canvas.setNickname("kiwi");
    vc.showNicknameView(nullptr);
    vc.newCanvasPressed(nullptr);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(canvas.canvas_id, "kiwi@20100315092805120");
    EXPECT_EQ(vc.modalViewController(), nullptr);
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"kiwi@20100315092805120: get_strokes: "});
}

// The delegate's launch shows the window with the canvas in it and draws the saved history
// before any touch; its termination notice saves the state.
TEST_F(ControllerTest, TheDelegateRestoresAtLaunchAndSavesAtTermination) {
    EXPECT_EQ(canvas.superview(), nullptr);  // the canvas joins the window at launch
    foundation::UserDefaults& store = foundation::UserDefaults::standardUserDefaults();
    store.setObject_forKey(foundation::UserDefaults::Array{testsupport::savedStroke().toString()},
                           "StrokesHistory");
    store.setObject_forKey(std::string("lemon@9"), "CanvasID");

    ui::Application& app = layout.application;
    app.finishLaunching();
    EXPECT_EQ(canvas.superview(), &window);
    EXPECT_FALSE(window.isHidden());
    EXPECT_TRUE(window.isKeyWindow());
    EXPECT_EQ(canvas.strokes_history.size(), 1u);
    EXPECT_EQ(canvas.display_bitmap[200 * 320 + 120], gfx::kOpaqueBlack);
    EXPECT_EQ(info.text(), "1 Normal \u00b7 lemon@9");

    canvas.canvas_id = "lemon@10";
    app.terminate();
    EXPECT_EQ(store.stringForKey("CanvasID"), "lemon@10");
    store.setObject_forKey(foundation::UserDefaults::Array{}, "StrokesHistory");
    store.setObject_forKey(std::string(), "CanvasID");
}

// A profile without a nickname is asked for one at launch and offered a name of its own, not
// one that every newcomer shares; the name typed (cut as the canvas screen cuts one) or, where
// nothing of it is left, the suggestion becomes the nickname. A profile with one is not asked.
TEST_F(ControllerTest, AProfileWithoutANicknameIsAskedForOneAtLaunch) {
    foundation::UserDefaults& store = foundation::UserDefaults::standardUserDefaults();
    store.setObject_forKey(std::string(), "UserNickname");
    layout.application.finishLaunching();
    const struct {
        std::string typed, taken;  // taken empty: the suggestion
    } cases[] = {{"", ""}, {" \t ", ""}, {" Ruth é ", "Ruthé"}, {"ann", "ann"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(vc.isWelcoming()) << c.typed;
        const std::string suggestion = layout.welcome_field.text();
        EXPECT_TRUE(std::regex_match(suggestion, std::regex("[a-z]+-[a-z]+"))) << suggestion;
        layout.welcome_field.setText(c.typed);
        layout.welcome_field.sendAction();
        EXPECT_FALSE(vc.isWelcoming());
        EXPECT_EQ(canvas.user_nickname, c.taken.empty() ? suggestion : c.taken) << c.typed;
        canvas.setNickname("");
        vc.showWelcomeIfNeeded();
    }
    canvas.setNickname("anna");
    layout.application.terminate();

    const auto next = makeInterface();
    next->application.finishLaunching();
    EXPECT_FALSE(next->viewController.isWelcoming());
    EXPECT_EQ(next->canvas().user_nickname, "anna");
    store.setObject_forKey(std::string(), "UserNickname");
}

// The preview follows the dialog's controls and blends as the layer does: white vanishes on
// Multiply and black on Screen, over the backdrop that runs from white to black.
TEST_F(ControllerTest, ThePenPreviewBlendsAsItsLayerWould) {
    layout.pen_button.sendAction();
    const app::PenPreview& preview = layout.penPreview;
    ASSERT_NE(preview.pixels(), nullptr);
    const int w = preview.pixelWidth(), h = preview.pixelHeight();
    EXPECT_EQ(w, 92);
    // The backdrop alone, as a layer index outside 0..2 shows it.
    app::PenPreview bare(preview.frame());
    bare.show(PenProperties(), 3);
    const std::vector<gfx::Pixel> backdrop(bare.pixels(), bare.pixels() + w * h);
    const auto shown = [&] {
        return std::vector<gfx::Pixel>(preview.pixels(), preview.pixels() + w * h);
    };
    const struct {
        int color;  // segment: 0 black, 1 white
        int layer;
        bool changes;
    } cases[] = {{0, 0, true},  {1, 0, true},  {0, 1, true},
                 {1, 1, false}, {0, 2, false}, {1, 2, true}};
    for (const auto& c : cases) {
        colors.setSelectedSegmentIndex(c.color);
        colors.sendAction();
        layers.setSelectedSegmentIndex(c.layer);
        layers.sendAction();
        EXPECT_EQ(shown() != backdrop, c.changes) << c.color << " on layer " << c.layer;
    }
    // Width and density as the sliders stand, before applying.
    layers.setSelectedSegmentIndex(0);
    layers.sendAction();
    const auto thin = shown();
    width.setValue(25.0f);
    width.sendAction();
    EXPECT_NE(shown(), thin);
    EXPECT_EQ(canvas.pen_properties.width, 3);
}

// The last eight colours applied, latest first, each once; a swatch tapped is the pen's colour.
TEST_F(ControllerTest, TheRecentColoursAreTheLastEightApplied) {
    const std::int32_t base = std::int32_t(0xFF000000u);
    for (std::int32_t i = 1; i <= 9; ++i) {
        vc.showPenPropDialog(nullptr);
        canvas.pen_properties.color = base | (i * 0x111111);
        vc.applyPenPropDialog(nullptr);
    }
    vc.showPenPropDialog(nullptr);
    canvas.pen_properties.color = base | (5 * 0x111111);  // again: to the front, not twice
    vc.applyPenPropDialog(nullptr);
    const std::vector<std::int32_t> expected = {base | 0x555555, base | 0x999999, base | 0x888888,
                                                base | 0x777777, base | 0x666666, base | 0x444444,
                                                base | 0x333333, base | 0x222222};
    EXPECT_EQ(vc.recent_colors, expected);
    EXPECT_FALSE(layout.recentColorButtons[7].isHidden());
    EXPECT_EQ(layout.recentColorButtons[1].backgroundColor(),
              gfx::Color::fromRGB(0x99 / 255.0f, 0x99 / 255.0f, 0x99 / 255.0f));

    vc.showPenPropDialog(nullptr);
    layout.recentColorButtons[2].sendAction();
    EXPECT_EQ(canvas.pen_properties.color, base | 0x888888);
    EXPECT_EQ(colors.selectedSegmentIndex(), 2);
    layout.penBar.left.sendAction();  // cancelled: the colour stays, as a picked one does
    EXPECT_EQ(canvas.pen_properties.color, base | 0x888888);
}

// The pen, the layer and the recent colours come back at the next launch; what a store from
// elsewhere holds is brought into the dialog's ranges.
TEST_F(ControllerTest, ThePenLayerAndRecentColoursAreKeptAcrossLaunches) {
    foundation::UserDefaults& store = foundation::UserDefaults::standardUserDefaults();
    canvas.pen_properties.color = std::int32_t(0xFF3366CCu);
    canvas.pen_properties.width = 17;
    canvas.pen_properties.density = 40;
    canvas.setLayerIndex(2);
    vc.rememberColor(std::int32_t(0xFF3366CCu));
    vc.rememberColor(-1);
    vc.savePen(store);

    const auto next = makeInterface();
    next->viewController.loadPen(store);
    const KVCanvas& again = next->canvas();
    EXPECT_EQ(again.pen_properties.toString(), "color=ff3366cc,width=17,density=40");
    EXPECT_EQ(again.layer_index, 2u);
    EXPECT_EQ(next->viewController.recent_colors,
              (std::vector<std::int32_t>{-1, std::int32_t(0xFF3366CCu)}));
    // At density 40 on white paper.
    const auto onWhite = [](int c) { return (c / 255.0f) * (40 / 255.0f) + 215 / 255.0f; };
    EXPECT_EQ(next->pen_button.backgroundColor(),
              gfx::Color::fromRGB(onWhite(0x33), onWhite(0x66), onWhite(0xCC)));
    EXPECT_EQ(next->pen_button.title(), "17");

    store.setObject_forKey(std::string("color=203040,width=900,density=-5"), "PenProperties");
    store.setObject_forKey(std::string("7"), "LayerIndex");
    store.setObject_forKey(foundation::UserDefaults::Array{"zz", "00ff00", "ff00ff00"},
                           "RecentColors");
    const auto odd = makeInterface();
    odd->viewController.loadPen(store);
    EXPECT_EQ(odd->canvas().pen_properties.toString(), "color=ff203040,width=25,density=0");
    EXPECT_EQ(odd->canvas().layer_index, 0u);
    EXPECT_EQ(odd->viewController.recent_colors,
              (std::vector<std::int32_t>{std::int32_t(0xFF00FF00u)}));
    for (const char* key : {"PenProperties", "LayerIndex"})
        store.setObject_forKey(std::string(), key);
    store.setObject_forKey(foundation::UserDefaults::Array{}, "RecentColors");
}

// The pen button is what a stroke of the pen paints on the white first layer: the colour at
// the pen's density (the default pen paints grey, and its button is grey), and its width.
TEST_F(ControllerTest, ThePenButtonShowsWhatThePenPaints) {
    server.setFallback(HttpReply{200, ""});
    struct Case {
        std::int32_t color;
        int width, density;
    };
    int y = 20;
    for (const Case& c :
         {Case{Black, 3, 128}, Case{rgb(0x123456), 9, 255}, Case{rgb(0xCC3366), 25, 40}}) {
        canvas.pen_properties.color = c.color;
        canvas.pen_properties.width = c.width;
        canvas.pen_properties.density = c.density;
        touch(&KelvaroViewController::touchesBegan_withEvent, 100, float(y));
        touch(&KelvaroViewController::touchesEnded_withEvent, 100, float(y));
        const gfx::Pixel painted = canvas.display_bitmap[std::size_t(y) * 320 + 100];
        const gfx::Color shown = penButton.backgroundColor();
        EXPECT_NEAR(shown.red * 255.0f, float(gfx::redOf(painted)), 1.0f) << c.density;
        EXPECT_NEAR(shown.green * 255.0f, float(gfx::greenOf(painted)), 1.0f) << c.density;
        EXPECT_NEAR(shown.blue * 255.0f, float(gfx::blueOf(painted)), 1.0f) << c.density;
        EXPECT_EQ(penButton.title(), std::to_string(c.width));
        y += 60;
    }
}

// Undo keeps the stroke for redo, which appends it again under a new key while the delete of
// the old key stays; painting empties the redo list.
TEST_F(ControllerTest, RedoAppendsTheUndoneStrokeAgainUntilThePainterPaints) {
    server.setFallback(HttpReply{200, ""});
    const auto paint = [&](float y) {
        clock.advance(1.0);
        touch(&KelvaroViewController::touchesBegan_withEvent, 40, y);
        touch(&KelvaroViewController::touchesMoved_withEvent, 90, y);
        touch(&KelvaroViewController::touchesEnded_withEvent, 90, y);
    };
    const auto picture = [&] {
        return std::vector<gfx::Pixel>(canvas.display_bitmap.get(),
                                       canvas.display_bitmap.get() + 320 * 480);
    };
    paint(40);
    const auto one = picture();
    paint(80);
    const auto two = picture();
    ASSERT_EQ(canvas.strokes_history.size(), 2u);
    const StrokeKey second = canvas.strokes_history.rbegin()->first;
    const KVStroke painted = canvas.strokes_history.rbegin()->second;

    layout.undo_button.sendAction();
    EXPECT_EQ(picture(), one);
    layout.redo_button.sendAction();
    ASSERT_EQ(canvas.strokes_history.size(), 2u);
    EXPECT_EQ(picture(), two);
    const StrokeKey key = canvas.strokes_history.rbegin()->first;
    const KVStroke redone = canvas.strokes_history.rbegin()->second;
    EXPECT_NE(key, second);
    EXPECT_GT(redone.client_time, painted.client_time);
    EXPECT_EQ(redone.points_x, painted.points_x);
    EXPECT_EQ(redone.points_y, painted.points_y);
    EXPECT_EQ(redone.pen_properties, painted.pen_properties);
    EXPECT_TRUE(canvas.redoStrokes().empty());
    layout.redo_button.sendAction();  // nothing left to redo
    EXPECT_EQ(canvas.strokes_history.size(), 2u);

    layout.undo_button.sendAction();
    layout.undo_button.sendAction();
    EXPECT_EQ(canvas.redoStrokes().size(), 2u);
    paint(120);
    EXPECT_TRUE(canvas.redoStrokes().empty());
    layout.redo_button.sendAction();
    EXPECT_EQ(canvas.strokes_history.size(), 1u);
}

// Two fingers, the middle button or Space with a drag move the picture in every mode and paint
// nothing; a two-finger tap undoes and a three-finger tap redoes.
TEST_F(ControllerTest, PanMovesThePictureInEveryModeAndFingerTapsUndoAndRedo) {
    server.setFallback(HttpReply{200, ""});
    for (int m = 0; m < 3; ++m) {
        mode.setSelectedSegmentIndex(m);
        vc.resetZoom();
        vc.panBy({12.0f, -30.0f});
        vc.panBy({3.0f, 5.0f});
        EXPECT_FLOAT_EQ(canvas.shift_x, 15.0f);
        EXPECT_FLOAT_EQ(canvas.shift_y, -25.0f);
        EXPECT_TRUE(canvas.strokes_history.empty());
        EXPECT_FALSE(canvas.on_stroke);
    }
    mode.setSelectedSegmentIndex(0);
    touch(&KelvaroViewController::touchesBegan_withEvent, 40, 40);
    touch(&KelvaroViewController::touchesEnded_withEvent, 40, 40);
    ASSERT_EQ(canvas.strokes_history.size(), 1u);
    vc.tappedWithFingers(2);
    EXPECT_TRUE(canvas.strokes_history.empty());
    vc.tappedWithFingers(3);
    EXPECT_EQ(canvas.strokes_history.size(), 1u);
    vc.tappedWithFingers(4);  // no gesture
    EXPECT_EQ(canvas.strokes_history.size(), 1u);
}

// A screen wider than tall and lower than the upright layout gets the main screen beside
// itself at one point a screen pixel: the toolbar a column right of the canvas, every control
// still 44 points, the whole picture shown; upright again, everything is where it was.
TEST_F(ControllerTest, APhoneOnItsSideLaysTheMainScreenOutBesideItself) {
    layout.fitViewport(640.0f, 360.0f);
    ASSERT_TRUE(layout.isLandscape());
    EXPECT_EQ(window.frame(), (gfx::Rect{0, 0, 640, 360}));
    const gfx::Rect c = canvas.frame(), bar = layout.toolbar.frame();
    EXPECT_EQ(c.x + c.width, bar.x);
    EXPECT_EQ(c.y + c.height, 360.0f);
    EXPECT_EQ(bar.y + bar.height, 360.0f);
    for (const ui::View* v : std::initializer_list<const ui::View*>{
             &layout.undo_button, &layout.redo_button, &layout.pen_button, &layout.canvas_button}) {
        const gfx::Rect f = v->frame();
        EXPECT_GE(f.width, 44.0f);
        EXPECT_GE(f.height, 44.0f);
        EXPECT_LE(f.x + f.width, bar.width);
        EXPECT_LE(f.y + f.height, bar.height);
    }
    EXPECT_GE(mode.frame().width / 3.0f, 44.0f);
    // The picture, whole and centred in the canvas view.
    EXPECT_FLOAT_EQ(canvas.zoom_scale, (360.0f - 24.0f) / 480.0f);
    EXPECT_FLOAT_EQ(canvas.shift_y, 0.0f);
    EXPECT_FLOAT_EQ(canvas.shift_x, (c.width - 320.0f * canvas.zoom_scale) / 2.0f);

    layout.fitViewport(360.0f, 640.0f);
    EXPECT_FALSE(layout.isLandscape());
    EXPECT_EQ(window.frame(), (gfx::Rect{0, 0, 320, 556}));
    EXPECT_EQ(canvas.frame(), (gfx::Rect{0, 24, 320, 480}));
    EXPECT_EQ(layout.toolbar.frame(), (gfx::Rect{0, 504, 320, 52}));
    EXPECT_EQ(canvas.zoom_scale, 1.0f);
    EXPECT_EQ(canvas.shift_x, 0.0f);
    layout.fitViewport(1280.0f, 800.0f);  // a desktop browser shows the upright layout whole
    EXPECT_FALSE(layout.isLandscape());
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The indicator through the stream's life: who else is on the canvas while it is connected, and
// "reconnecting…" from the moment it is lost, never "all sent".
TEST_F(ControllerTest, TheIndicatorNamesWhoIsOnTheCanvasAndSaysWhenTheLinkIsDown) {
    testsupport::HttpReply stream(200, ": open\n\n");
    stream.streamed = true;
    server.setFallback(stream);
    canvas.user_id = "me@1";
    canvas.canvas_id = "c@1";
    canvas.startWatching();
    const auto until = [&](const std::string& text) {
        foundation::RunLoop::main().runUntil([&] { return vc.syncStatus() == text; }, 5s);
        return vc.syncStatus();
    };
    EXPECT_EQ(until("live"), "live");
    struct Step {
        std::string data, status, everybody;
    };
    const std::vector<Step> steps = {
        {"1 me@1", "live · 1 watching", "nobody else on this canvas"},
        {"3 anna@1 bert@2 me@1", "live · anna, bert", "on this canvas: anna, bert"},
        {"5 anna@1 anna@7 bert@2 carl@3 dora@4 eve@5 me@1", "live · anna, bert, carl +2",
         "on this canvas: anna, bert, carl, dora, eve"},
        {"2", "live · 2 watching", "nobody else on this canvas"},  // no ids: a count alone
    };
    for (const Step& step : steps) {
        server.pushToStreams("event: presence\ndata: " + step.data + "\n\n");
        EXPECT_EQ(until(step.status), step.status) << step.data;
        EXPECT_EQ(vc.presenceList(), step.everybody) << step.data;
    }
    server.script({testsupport::HttpReply(503, "down\n")});
    server.closeStreams();
    EXPECT_EQ(until("reconnecting…"), "reconnecting…");
    EXPECT_EQ(vc.presenceList(), "not connected to the canvas");
    EXPECT_EQ(until("live"), "live") << "it connects again by itself";
}

}  // namespace
