// What the Qt tests share: one QApplication per test process on the offscreen platform (made
// before the first test runs), and input sent to the widget bound to a toolkit view.
#pragma once

#include <QPoint>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "app/MainInterface.h"
#include "platform/qt/Application.h"
#include "platform/qt/Binder.h"
#include "platform/ui/App.h"
#include "platform/ui/View.h"
#include "tests/support/ScriptedHttpServer.h"

namespace qttest {

// A fresh folder, removed with what it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The interface layout as the app runs it on Qt, with no script.
struct InterfaceApp final : ui::App {
    ui::Window& window() override { return interface.window; }
    ui::Application& application() override { return interface.application; }
    app::MainInterface interface;
};

// The app as it runs, at scale 1 (or as given), against a scripted server with a profile that
// holds nothing but its nickname (kNickname: a painter past the first-launch prompt):
// launched, so the window shows and the saved state is drawn.
struct AppFixture {
    static constexpr const char* kNickname = "tester";
    testsupport::ScriptedHttpServer server;
    TempDir profile;
    std::unique_ptr<qtui::AppHost> host;
    app::MainInterface* interface = nullptr;  // the host's

    explicit AppFixture(int scale = 1, bool launch = true);
    app::MainInterface& ui() const { return *interface; }
    qtui::Binder& binder() const { return host->binder(); }
};

// The widget bound to the view; fails the test when there is none.
QWidget& widgetOf(const qtui::Binder& binder, const ui::View& view);
// A left click of the mouse at a point of the view (points, the view's own coordinates); QTest
// takes the pixel (0, 0) for the middle of the widget.
void click(const qtui::Binder& binder, const ui::View& view, QPointF at);
void clickCenter(const qtui::Binder& binder, const ui::View& view);
// Runs Qt's loop for at least `milliseconds`.
void spin(int milliseconds);
// Runs Qt's loop until the screens have stopped sliding.
void settle(const qtui::Binder& binder);

}  // namespace qttest
