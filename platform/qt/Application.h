// Runs an app on Qt: its window bound to widgets, the run loop hosted in Qt's loop, and
// the lifecycle. At launch the application's
// delegate shows the window and loads and draws the saved state before Qt's loop takes the
// first touch; every orderly end (the window closed, Quit, SIGINT, SIGTERM, SIGHUP, the end of
// a scripted run) leaves Qt's loop and gives the delegate its termination notice, once.
// Which app it runs is the front end's: its entry point implements ui::App and makes it here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/qt/Binder.h"
#include "platform/qt/EventLoopDriver.h"
#include "platform/ui/App.h"
#include "platform/ui/ScriptedRun.h"
#include "platform/ui/Sharing.h"
#include "platform/ui/Window.h"

namespace qtui {

// Everything of one app run but Qt's application object, which must exist first. As the
// console it prints to stdout and stderr and grabs the window.
class AppHost final : public ui::ScriptedRun::Console {
  public:
    // scale 0 takes the window's size of the last run, else a window about 80% of the primary
    // screen's height.
    AppHost(const ui::MakeApp& make, double scale);
    ~AppHost();
    AppHost(const AppHost&) = delete;
    AppHost& operator=(const AppHost&) = delete;

    ui::App& app() { return *app_; }
    Binder& binder() { return *binder_; }

    // The launch notice: the window is shown and the saved state loaded and drawn.
    void launch();
    // The termination notice; only the first call does anything.
    void terminate();

    void print(const std::string& line) override;
    void complain(const std::string& line) override;
    bool screenshot(const std::string& path) override;

    // Screen pixels per point for a first window of that height in points: about 80% of the
    // primary screen's height.
    static double defaultScale(float heightInPoints);

  private:
    EventLoopDriver driver_;
    std::unique_ptr<ui::App> app_;
    std::unique_ptr<Binder> binder_;
    ui::SharingServices previousSharing_;
};

struct RunOptions {
    int scale = 0;  // 0: chosen from the screen
    // A scripted run needs no display: without one it runs on Qt's offscreen platform.
    bool scripted = false;
    std::optional<std::string> screenshot;  // the window as a PNG file when the app ends
    std::optional<std::string> link;        // a canvas id the app opens once launched
};

// The app from start to end: Qt's application object, the host, SIGINT, SIGTERM and SIGHUP
// as orderly ends, the app's scripted run if it has one, the screenshot at the end. Returns the
// exit status: the scripted run's, or 1 when there is no display for a person's run or the
// screenshot failed.
int ApplicationMain(int argc, char** argv, const RunOptions& options, const ui::MakeApp& make);

}  // namespace qtui
