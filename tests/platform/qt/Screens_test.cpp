// Each screen through its real widgets, with the mouse as the finger: the pen dialog's
// segments and sliders, the colour picker's hue seeding, apply and cancel, the nickname
// screen and the canvas search against a scripted server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPointingDevice>
#include <QTest>
#include <regex>

#include <functional>

#include "platform/foundation/URLConnection.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/qt/TextWidgets.h"
#include "platform/ui/Sharing.h"
#include "tests/platform/qt/QtTesting.h"
#include "tests/support/ScreenCases.h"

namespace {

using testsupport::HttpReply;

struct ScreensTest : ::testing::Test, qttest::AppFixture {
    explicit ScreensTest(bool launch = true) : qttest::AppFixture(1, launch) {}
    KVCanvas& canvas() { return ui().canvas(); }
    gfx::Pixel shownAt(int x, int y) {
        return canvas().display_bitmap[std::size_t(y) * 320 + std::size_t(x)];
    }
    gfx::Pixel openShowingThePicture();
    void tap(const ui::View& v) {
        qttest::clickCenter(binder(), v);
        qttest::settle(binder());
    }
    void tapSegment(const ui::SegmentedControl& c, int index) {
        const float w = c.bounds().width / float(c.numberOfSegments());
        qttest::click(binder(), c, QPointF((index + 0.5) * w, c.bounds().height / 2.0));
        qttest::settle(binder());
    }
    // A click on the slider's track at the fraction t of its travel.
    void slide(const ui::Slider& s, double t) {
        const double left = 18.0, right = s.bounds().width - 18.0;
        qttest::click(binder(), s, QPointF(left + t * (right - left), s.bounds().height / 2.0));
    }
    QLineEdit& lineEdit(const ui::View& v) {
        return dynamic_cast<qtui::TextFieldWidget&>(qttest::widgetOf(binder(), v)).lineEdit();
    }
    void type(const ui::View& field, const QString& text) {
        QLineEdit& edit = lineEdit(field);
        QTest::mouseClick(&edit, Qt::LeftButton);
        edit.selectAll();
        QTest::keyClicks(&edit, text);
        QTest::keyClick(&edit, Qt::Key_Return);
    }
    // A finger on the colour field's top-left corner (a click there would go to the middle).
    void touchCorner() {
        static QPointingDevice* touchscreen = QTest::createTouchDevice();
        QWidget& field = qttest::widgetOf(binder(), ui().satBriBox);
        QTest::touchEvent(&field, touchscreen).press(0, QPoint(0, 0));
        QTest::touchEvent(&field, touchscreen).release(0, QPoint(0, 0));
    }
    // Runs Qt's loop until no search or open waits.
    void loaded() {
        for (int i = 0; i < 500 && ui().viewController.isLoading(); ++i) qttest::spin(10);
        ASSERT_FALSE(ui().viewController.isLoading());
        qttest::settle(binder());
    }
    // Copy link asks the server once whether it serves the app's page; the copy waits for that.
    void copyLink() {
        QGuiApplication::clipboard()->clear();
        tap(ui().copyLinkButton);
        for (int i = 0; i < 500 && QGuiApplication::clipboard()->text().isEmpty(); ++i)
            qttest::spin(10);
    }
    // A PNG of 320 × 480 in one red, as the server would send a canvas's picture.
    static std::string redPicture() {
        QImage picture(320, 480, QImage::Format_RGB32);
        picture.fill(qRgb(200, 40, 40));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        return png.toStdString();
    }
    QListWidget& results() {
        return dynamic_cast<qtui::TableWidget&>(
                   qttest::widgetOf(binder(), ui().search_result_table))
            .list();
    }
};

TEST_F(ScreensTest, ThePenDialogsSegmentsAndSliders) {
    tap(ui().pen_button);
    ASSERT_EQ(ui().viewController.modalViewController(), &ui().penpropviewcontroller);
    EXPECT_EQ(qttest::widgetOf(binder(), ui().penView).pos(), QPoint(0, 0));  // slid all the way
    EXPECT_EQ(ui().pen_color_btns.selectedSegmentIndex(), 0);
    EXPECT_EQ(ui().widthValue.text(), "3");
    EXPECT_EQ(ui().densityValue.text(), "128");

    tapSegment(ui().pen_color_btns, 1);
    EXPECT_EQ(canvas().pen_properties.color, -1);  // at once
    EXPECT_EQ(ui().pen_button.backgroundColor(), gfx::Color::fromRGB(1, 1, 1));
    slide(ui().pen_width_slider, 1.0);
    EXPECT_EQ(ui().widthValue.text(), "25");
    tap(ui().penBar.left);  // cancel
    EXPECT_EQ(ui().viewController.modalViewController(), nullptr);
    EXPECT_EQ(canvas().pen_properties.width, 3);

    tap(ui().pen_button);
    EXPECT_EQ(ui().pen_color_btns.selectedSegmentIndex(), 1);
    slide(ui().pen_width_slider, 0.5);  // 13
    slide(ui().pen_density_slider, 0.0);
    tapSegment(ui().layer_btns, 2);
    tap(ui().penBar.right);  // apply
    EXPECT_EQ(canvas().pen_properties.width, 13);
    EXPECT_EQ(canvas().pen_properties.density, 0);
    EXPECT_EQ(canvas().layer_index, 2u);
    EXPECT_EQ(ui().info_label.text().rfind("3 Screen", 0), 0u);  // as the dialog names it
}

TEST_F(ScreensTest, ThePickerIsSeededFromThePenColour) {
    for (const testsupport::HueCase& c : testsupport::HueSeeding) {
        SCOPED_TRACE(c.color);
        canvas().pen_properties.color = std::int32_t(0xFF000000u | c.color);
        tap(ui().pen_button);
        EXPECT_EQ(ui().pen_color_btns.selectedSegmentIndex(), 2);
        tap(ui().pendlgcolbox);
        ASSERT_EQ(ui().penpropviewcontroller.modalViewController(), &ui().hsbcolorpickercontroller);
        EXPECT_NEAR(ui().hue_slider.value(), c.hue, 1e-6f);
        tap(ui().pickerBar.left);
        tap(ui().penBar.left);
    }
    canvas().pen_properties.color = std::int32_t(0xFF808080u);  // a grey has no hue
    tap(ui().pen_button);
    tap(ui().pendlgcolbox);
    EXPECT_NEAR(ui().hue_slider.value(), 7.0f / 12, 1e-6f);
}

TEST_F(ScreensTest, ThePickerAppliesTheColourBoxOrCancels) {
    canvas().pen_properties.color = std::int32_t(0xFF336699u);
    tap(ui().pen_button);
    tap(ui().pendlgcolbox);
    tap(ui().pickerBar.right);  // applied untouched: the same colour, under the colour segment
    EXPECT_EQ(canvas().pen_properties.color, std::int32_t(0xFF336699u));
    EXPECT_EQ(ui().pen_color_btns.selectedSegmentIndex(), 2);
    EXPECT_EQ(ui().viewController.modalViewController(), &ui().penpropviewcontroller);

    tap(ui().pendlgcolbox);
    touchCorner();  // the field's top-left corner: white
    EXPECT_EQ(ui().penhsbcolbox.backgroundColor(), gfx::Color::fromRGB(1, 1, 1));
    tap(ui().pickerBar.left);  // cancelled: the pen keeps its colour
    EXPECT_EQ(canvas().pen_properties.color, std::int32_t(0xFF336699u));

    tap(ui().pendlgcolbox);
    touchCorner();
    tap(ui().pickerBar.right);
    EXPECT_EQ(canvas().pen_properties.color, -1);
    EXPECT_EQ(ui().pen_color_btns.selectedSegmentIndex(), 2);
    tap(ui().penBar.right);
    tap(ui().pen_button);
    EXPECT_EQ(ui().pen_color_btns.selectedSegmentIndex(), 1);
}

TEST_F(ScreensTest, TheNicknameIsTakenWithoutBlanks) {
    tap(ui().canvas_button);
    ASSERT_EQ(ui().viewController.modalViewController(), &ui().nicknameviewcontroller);
    EXPECT_EQ(lineEdit(ui().nickname_field).text(), kNickname);
    type(ui().nickname_field, " two words ");
    EXPECT_EQ(canvas().user_nickname, "twowords");
    EXPECT_EQ(lineEdit(ui().nickname_field).text(), "twowords");
    EXPECT_FALSE(ui().nickname_field.isFirstResponder());
    tap(ui().nicknameBar.left);
    tap(ui().canvas_button);
    EXPECT_EQ(lineEdit(ui().nickname_field).text(), "twowords");

    // Closing while typing takes what was typed.
    QLineEdit& edit = lineEdit(ui().nickname_field);
    QTest::mouseClick(&edit, Qt::LeftButton);
    edit.selectAll();
    QTest::keyClicks(&edit, "kiwi");
    tap(ui().nicknameBar.left);
    EXPECT_EQ(canvas().user_nickname, "kiwi");
}

TEST_F(ScreensTest, ASearchListsThreeCanvasesAndTheSecondOpens) {
    canvas().canvas_id = "kiwi@20100315092805121";
    // The first reply lists the latest canvases as the screen opens: none.
    server.script(
        {HttpReply{200, ""}, HttpReply{200, "lemon@1\nlemon@2\nlemon@3\n"}, HttpReply{200, ""}});
    tap(ui().canvas_button);
    EXPECT_EQ(results().count(), 1);
    EXPECT_EQ(results().item(0)->text(), "No canvases yet");
    type(ui().search_bar, "lem on");
    loaded();
    ASSERT_EQ(results().count(), 3);
    for (int row = 0; row < 3; ++row)  // ids of no date are shown whole
        EXPECT_EQ(results().item(row)->text(), QString("lemon@%1").arg(row + 1));
    QTest::mouseClick(results().viewport(), Qt::LeftButton, {},
                      results().visualItemRect(results().item(1)).center());
    loaded();
    EXPECT_EQ(canvas().canvas_id, "lemon@2");
    EXPECT_EQ(ui().viewController.modalViewController(), nullptr);
    std::vector<std::string> posted;
    for (const testsupport::HttpRequest& r : server.requests())
        if (r.method == "POST") posted.push_back(r.body);
    EXPECT_EQ(posted, (std::vector<std::string>{
                          "kiwi@20100315092805121: search_canvas_list: nickname:",
                          "kiwi@20100315092805121: search_canvas_list: nickname:lemon",
                          "lemon@2: get_strokes: "}));
}

// Each row: the nickname, the local date and time of the id, and the server's picture of the
// canvas, fetched in the background after the list shows; a picture that fails leaves the row
// without one.
TEST_F(ScreensTest, SearchResultsShowNicknameDateAndPicture) {
    server.route("/canvas/Lemon@20261223223845123.png", HttpReply{200, redPicture()});
    server.route("/canvas/", HttpReply{404, "no\n"});  // the other picture, the change stream
    server.script({HttpReply{200, ""}, HttpReply{200, "Lemon@20261223223845123\nlemon@2\n"}});
    tap(ui().canvas_button);
    type(ui().search_bar, "lem");
    loaded();
    ASSERT_EQ(results().count(), 2);
    const auto [name, when] = KelvaroViewController::describeCanvasID("Lemon@20261223223845123");
    EXPECT_EQ(results().item(0)->text(), QString::fromStdString("Lemon\n" + when));
    const auto pictures = [&] {
        std::vector<std::string> targets;
        for (const testsupport::HttpRequest& r : server.requests())
            if (r.method == "GET" && r.target.size() > 4 &&
                r.target.compare(r.target.size() - 4, 4, ".png") == 0)
                targets.push_back(r.target);
        return targets;
    };
    for (int i = 0; i < 200 && pictures().size() < 2; ++i) qttest::spin(10);
    qttest::spin(50);
    EXPECT_EQ(pictures(), (std::vector<std::string>{"/canvas/Lemon@20261223223845123.png",
                                                    "/canvas/lemon@2.png"}));
    EXPECT_FALSE(results().item(0)->icon().isNull());
    EXPECT_TRUE(results().item(1)->icon().isNull());
    EXPECT_EQ(ui().viewController.thumbnails.size(), 1u);
    // Searched again, the picture comes from the cache.
    server.script({HttpReply{200, "Lemon@20261223223845123\n"}});
    type(ui().search_bar, "lem");
    loaded();
    qttest::spin(50);
    EXPECT_EQ(pictures().size(), 2u);
    EXPECT_FALSE(results().item(0)->icon().isNull());
}

// A search or an open against a server that takes the request and never answers: the window
// goes on drawing (the wheel turns) under the overlay, and Cancel or Escape ends the wait at
// once, the canvas as it was.
TEST_F(ScreensTest, AWaitThatNeverEndsKeepsDrawingAndCancelEndsIt) {
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), size), 0);
    ASSERT_EQ(::listen(silent, 8), 0);  // connections are taken by the kernel, never answered
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &size), 0);
    canvas().sync_agent.ServerURL = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/";
    canvas().canvas_id = "kiwi@20100315092805121";
    ui().viewController.canvas_list = {"lemon@1"};
    ui().search_result_table.reloadData();
    canvas().setInfoLabel();
    // The widget is looked up each time: the overlay is bound afresh as it comes to the front.
    const auto wheel = [&] { return qttest::widgetOf(binder(), ui().spinner).grab().toImage(); };
    int steps = 0;
    const auto step = ui().viewController.spin_loading;
    ui().viewController.spin_loading = [&] {
        ++steps;
        step();
    };
    tap(ui().canvas_button);

    const std::function<void()> cancels[] = {
        [&] { tap(ui().loadingCancel); },
        [&] { QTest::keyClick(&binder().windowWidget(), Qt::Key_Escape); },
    };
    for (const auto& cancel : cancels) {
        type(ui().search_bar, "lemon");
        ASSERT_TRUE(ui().viewController.isLoading());
        EXPECT_EQ(ui().loadingLabel.text(), "Finding the canvases of lemon…");
        EXPECT_TRUE(qttest::widgetOf(binder(), ui().loadingCancel).isVisible());
        const int before = steps;
        const QImage first = wheel();
        for (int i = 0; i < 100 && steps < before + 3; ++i) qttest::spin(20);
        EXPECT_GE(steps, before + 3) << "the wheel turns while the search waits";
        EXPECT_NE(wheel(), first);
        cancel();
        EXPECT_FALSE(ui().viewController.isLoading());
        EXPECT_FALSE(canvas().sync_agent.fetching());
        EXPECT_TRUE(ui().loadingView.isHidden());
        EXPECT_EQ(ui().viewController.modalViewController(), &ui().nicknameviewcontroller);
    }
    // An open cancelled leaves the canvas as it was; no notice says it failed.
    QTest::mouseClick(results().viewport(), Qt::LeftButton, {},
                      results().visualItemRect(results().item(0)).center());
    EXPECT_EQ(ui().loadingLabel.text(), "Opening lemon@1…");
    ASSERT_TRUE(ui().viewController.isLoading());
    tap(ui().loadingCancel);
    EXPECT_FALSE(ui().viewController.isLoading());
    EXPECT_EQ(canvas().canvas_id, "kiwi@20100315092805121");
    EXPECT_EQ(ui().info_label.text(),
              "1 Normal \u00b7 kiwi " +
                  KelvaroViewController::describeCanvasID("kiwi@20100315092805121").second);
    EXPECT_EQ(ui().viewController.notice(), "");
    ::close(silent);
}

// An open shows the server's picture of the canvas as soon as it comes, and the strokes once
// their reply is whole; the picture is at the canvas's backing scale.
// An open of lemon@1 whose picture has come and whose strokes are held back by the server;
// gives what the display showed before.
gfx::Pixel ScreensTest::openShowingThePicture() {
    server.route("/canvas/lemon@1.png", HttpReply{200, redPicture()});
    server.route("/canvas/", HttpReply{404, "no\n"});
    HttpReply strokes{200,
                      "lemon@1: append:  client_time:5 server_time:7 user_name:lemon@0 "
                      "pen_properties:color=ff0000ff,width=20,density=255 layer:0 "
                      "points: 10-10 20-20\n"};
    strokes.held = true;
    server.script({strokes});
    ui().viewController.canvas_list = {"lemon@1"};
    ui().search_result_table.reloadData();
    tap(ui().canvas_button);
    const gfx::Pixel before = shownAt(160, 240);
    QTest::mouseClick(results().viewport(), Qt::LeftButton, {},
                      results().visualItemRect(results().item(0)).center());
    for (int i = 0; i < 500 && shownAt(160, 240) == before; ++i) qttest::spin(10);
    return before;
}

TEST_F(ScreensTest, AnOpenShowsTheServersPictureUntilTheStrokesCome) {
    openShowingThePicture();
    EXPECT_EQ(shownAt(160, 240), gfx::makePixel(255, 200, 40, 40)) << "the picture, while loading";
    EXPECT_TRUE(ui().viewController.isLoading());
    EXPECT_TRUE(canvas().strokes_history.empty());
    bool pictureAsked = false;
    for (const testsupport::HttpRequest& r : server.requests())
        pictureAsked = pictureAsked || r.target == "/canvas/lemon@1.png?scale=1";
    EXPECT_TRUE(pictureAsked);
    server.releaseHeld();
    loaded();
    EXPECT_EQ(canvas().canvas_id, "lemon@1");
    EXPECT_EQ(canvas().strokes_history.size(), 1u);
    EXPECT_EQ(shownAt(160, 240), gfx::kOpaqueWhite) << "the layers, once the strokes came";
}

// A search that replaces an open ends the open as its Cancel would: the canvas shows its own
// layers again, not the picture of the canvas it did not open.
TEST_F(ScreensTest, ASearchThatReplacesAnOpenShowsTheLayersAgain) {
    const gfx::Pixel before = openShowingThePicture();
    ASSERT_EQ(shownAt(160, 240), gfx::makePixel(255, 200, 40, 40));
    server.setFallback(HttpReply{200, ""});
    type(ui().search_bar, "anna");
    loaded();
    EXPECT_NE(canvas().canvas_id, "lemon@1");
    EXPECT_EQ(shownAt(160, 240), before);
    server.releaseHeld();
}

// The canvas screen shares the canvas: its picture into the file the save panel gives, its link
// (the server's picture of it) on the clipboard; each says in a notice what it did.
TEST_F(ScreensTest, TheCanvasScreenSavesThePictureAndCopiesTheLink) {
    server.setFallback(HttpReply{200, ""});
    tap(ui().canvas_button);
    tap(ui().copyLinkButton);
    EXPECT_EQ(ui().notice_label.text(), "no link yet: the canvas gets one with its first stroke");
    tap(ui().nicknameBar.left);

    canvas().canvas_id = "lemon@20261223223845123";
    gfx::fillPixels(canvas().display_bitmap.get(), 320 * 480, gfx::makePixel(255, 10, 200, 30));
    const std::string file = (profile.path() / "lemon.png").string();
    std::vector<std::string> asked;
    ui::SharingServices panel = ui::sharingServices();
    panel.askSavePath = [&](const std::string& suggested, const std::vector<int>&,
                            const std::function<void(const ui::SavePlace&)>& chosen) {
        asked.push_back(suggested);
        if (asked.size() == 1) chosen({file, 1});
    };
    const ui::SharingServices previous = ui::setSharingServices(panel);
    tap(ui().canvas_button);
    tap(ui().savePictureButton);
    EXPECT_EQ(ui().notice_label.text(), "saved lemon.png");
    const QImage saved(QString::fromStdString(file));
    ASSERT_EQ(saved.size(), QSize(320, 480));
    EXPECT_EQ(saved.pixel(100, 100), qRgb(10, 200, 30));
    tap(ui().savePictureButton);  // cancelled: nothing more
    EXPECT_EQ(asked, (std::vector<std::string>{"lemon@20261223223845123.png",
                                               "lemon@20261223223845123.png"}));

    copyLink();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              server.url() + "canvas/lemon@20261223223845123.png");
    EXPECT_EQ(ui().notice_label.text(), "link copied: the picture");
    ui::setSharingServices(previous);
}

// A server that hands out the app's page gets the canvas's link in that page, which opens the
// canvas in a browser; the server is asked once.
TEST_F(ScreensTest, CopyLinkGivesTheCanvasInTheAppsPageWhenTheServerServesIt) {
    HttpReply page{200, "<!doctype html><title>Kelvaro</title>"};
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    server.setFallback(page);
    canvas().canvas_id = "lemon@20261223223845123";
    tap(ui().canvas_button);
    copyLink();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              server.url() + "#lemon@20261223223845123");
    EXPECT_EQ(ui().notice_label.text(), "link copied");
    server.setFallback(HttpReply{200, ""});  // no page any more: the answer stands for the run
    copyLink();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              server.url() + "#lemon@20261223223845123");
}

// An empty list would read as a nickname without canvases: the failure is told in words.
TEST_F(ScreensTest, AFailedSearchSaysSoAndKeepsTheList) {
    server.route("/canvas/", HttpReply{404, "no\n"});   // the change stream stays away
    server.route("/canvases", HttpReply{404, "no\n"});  // and the rows' details
    server.script(
        {HttpReply{200, ""}, HttpReply{200, "lemon@1\nlemon@2\n"}, HttpReply{503, "busy\n"}});
    tap(ui().canvas_button);
    type(ui().search_bar, "lemon");
    loaded();
    ASSERT_EQ(results().count(), 2);
    EXPECT_TRUE(ui().notice_label.isHidden());
    type(ui().search_bar, "lemon");
    loaded();
    EXPECT_EQ(results().count(), 2);
    EXPECT_FALSE(ui().notice_label.isHidden());
    EXPECT_EQ(ui().notice_label.text(), "search failed: could not reach the server");
}

// A profile launched for the first time: its saved state holds no nickname.
struct FirstLaunchTest : ScreensTest {
    FirstLaunchTest() : ScreensTest(false) {
        foundation::UserDefaults::standardUserDefaults().setObject_forKey(std::string(),
                                                                          "UserNickname");
        host->launch();
        qttest::settle(binder());
    }
};

// The welcome screen is on top before anything else and shows a suggestion; Escape does not
// leave it without a nickname, and the name typed with Return is taken.
TEST_F(FirstLaunchTest, TheWelcomeScreenTakesTheNicknameTypedAndCannotBeSkipped) {
    ASSERT_EQ(ui().topScreen(), &ui().welcomeviewcontroller);
    EXPECT_TRUE(qttest::widgetOf(binder(), ui().welcomeView).isVisible());
    const std::string suggestion = lineEdit(ui().welcome_field).text().toStdString();
    EXPECT_TRUE(std::regex_match(suggestion, std::regex("[a-z]+-[a-z]+"))) << suggestion;
    QTest::keyClick(&binder().windowWidget(), Qt::Key_Escape);
    qttest::settle(binder());
    EXPECT_EQ(ui().topScreen(), &ui().welcomeviewcontroller);
    EXPECT_EQ(canvas().user_nickname, "");
    type(ui().welcome_field, " Mira ");
    qttest::settle(binder());
    EXPECT_EQ(ui().topScreen(), nullptr);
    EXPECT_EQ(canvas().user_nickname, "Mira");
}

}  // namespace
