// The main view controller headless, through the interface layout that wires it: touch
// forwarding, the pen dialog with the colour picker, the nickname screen and the canvas search
// (against a scripted server), and the app delegate's launch and termination.
#include "Classes/KelvaroViewController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <cmath>
#include <memory>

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
    vc.showPenPropDialog(nullptr);
    EXPECT_EQ(colors.selectedSegmentIndex(), 2);
    EXPECT_EQ(penButton.backgroundColor(), colorBox.backgroundColor());
}

TEST_F(ControllerTest, ApplyTruncatesAndSetsTheLayerCancelKeepsThem) {
    vc.showPenPropDialog(nullptr);
    width.setValue(12.9f);
    density.setValue(0.5f);
    layers.setSelectedSegmentIndex(1);
    vc.applyPenPropDialog(nullptr);
    EXPECT_EQ(canvas.pen_properties.width, 12);
    EXPECT_EQ(canvas.pen_properties.density, 0);
    EXPECT_EQ(canvas.layer_index, 1u);
    EXPECT_EQ(info.text(), "layer:1 ");
    EXPECT_EQ(vc.modalViewController(), nullptr);

    vc.showPenPropDialog(nullptr);
    colors.setSelectedSegmentIndex(1);
    vc.penRadioButtonPressed(&colors);
    width.setValue(20);
    layers.setSelectedSegmentIndex(2);
    vc.dismissPenPropDialog(nullptr);
    EXPECT_EQ(canvas.pen_properties.color, White);  // the colour stays
    EXPECT_EQ(canvas.pen_properties.width, 12);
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
    ASSERT_EQ(results.numberOfRowsInSection(0), 3);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(results.cellForRowAtIndexPath({0, row})->textLabel().text(),
                  "lemon@" + std::to_string(row + 1));
    EXPECT_EQ(results.cellForRowAtIndexPath({0, 0})->reuseIdentifier(), "SearchResult");

    results.userDidSelectRowAtIndexPath({0, 1});
    EXPECT_EQ(canvas.canvas_id, "lemon@2");
    EXPECT_EQ(vc.modalViewController(), nullptr);
    EXPECT_EQ(info.text(), "layer:0 lemon@2");
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{
                                   "kiwi@20100315092805121: search_canvas_list: nickname:lemon",
                                   "lemon@2: get_strokes: "}));
    EXPECT_TRUE(canvas.sync_agent.queued_commands.empty());
    EXPECT_EQ(vc.canvas_list.size(), 3u);  // the list survives the screen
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
    server.script({HttpReply{200, "lemon@1\nlemon@2\n"}, HttpReply{500, "lemon@9\n"}});
    search.setText("lemon");
    vc.searchBarSearchButtonClicked(&search);
    ASSERT_EQ(results.numberOfRowsInSection(0), 2);
    vc.searchBarSearchButtonClicked(&search);
    EXPECT_EQ(results.numberOfRowsInSection(0), 2);
    EXPECT_EQ(vc.canvas_list, (std::vector<std::string>{"lemon@1", "lemon@2"}));
    EXPECT_EQ(vc.notice(), "search failed: could not reach the server");
}

TEST_F(ControllerTest, ANewCanvasGetsAFreshIdAndClosesTheScreen) {
    canvas.canvas_id = "lemon@2";
    canvas.setNickname("kiwi");
    vc.showNicknameView(nullptr);
    vc.newCanvasPressed(nullptr);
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
    EXPECT_EQ(info.text(), "layer:0 lemon@9");

    canvas.canvas_id = "lemon@10";
    app.terminate();
    EXPECT_EQ(store.stringForKey("CanvasID"), "lemon@10");
    store.setObject_forKey(foundation::UserDefaults::Array{}, "StrokesHistory");
    store.setObject_forKey(std::string(), "CanvasID");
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
    EXPECT_EQ(next->pen_button.backgroundColor(),
              gfx::Color::fromRGB(0x33 / 255.0f, 0x66 / 255.0f, 0xCC / 255.0f));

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
