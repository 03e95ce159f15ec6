/*
 * Starts the test program and gives the tests their footing: a fixture that builds the app over a
 * scripted server and a temporary profile, and helpers that turn a view into its widget, click it
 * and run Qt's loop. Clicks only deliver the event, so a test that starts a slide calls settle
 * before it looks at the result.
 */
#include "tests/platform/qt/QtTesting.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <string>

#include "platform/foundation/Settings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/qt/ViewWidget.h"

// The application lives as long as the test program, on the offscreen platform; this main
// takes the place of GoogleTest's own.
int main(int argc, char** argv) {
    // Set before the QApplication is built, since its constructor picks the platform plugin.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace qttest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvaro-qt-XXXXXX").string();
    // mkdtemp writes the folder's name over the X's, hence the writable string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

AppFixture::AppFixture(int scale, bool launch) {
    foundation::setSettings({server.url(), profile.path()});
    foundation::UserDefaults::standardUserDefaults().setObject_forKey(std::string(kNickname),
                                                                      "UserNickname");
    const auto make = [this](ui::ScriptedRun::Console&) {
        auto made = std::make_unique<InterfaceApp>();
        // Moving the unique_ptr out leaves the object in place, so this pointer holds while the
        // host keeps the app.
        interface = &made->interface;
        return made;
    };
    host = std::make_unique<qtui::AppHost>(make, scale);
    if (launch) host->launch();
}

QWidget& widgetOf(const qtui::Binder& binder, const ui::View& view) {
    QWidget* w = binder.widgetOf(&view);
    if (w == nullptr) throw std::runtime_error("the view has no widget");
    return *w;
}

void click(const qtui::Binder& binder, const ui::View& view, QPointF at) {
    // Points become pixels: at scale 3, (10, 20) lands on (30, 60).
    const double n = binder.scale();
    QTest::mouseClick(&widgetOf(binder, view), Qt::LeftButton, {},
                      QPoint(int(at.x() * n), int(at.y() * n)));
}

void clickCenter(const qtui::Binder& binder, const ui::View& view) {
    click(binder, view, QPointF(view.bounds().width / 2.0, view.bounds().height / 2.0));
}

void spin(int milliseconds) {
    QTest::qWait(milliseconds);
}

void settle(const qtui::Binder& binder) {
    // After five seconds the test is marked failed but runs on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !binder.isAnimating(); }, 5000));
}

}  // namespace qttest
