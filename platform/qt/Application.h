// The running app on Qt: the interface layout bound to widgets, the run loop hosted in Qt's
// loop, a busy cursor while a blocking request waits, and the lifecycle. At launch the app
// delegate shows the window and loads and draws the saved state before Qt's loop takes the
// first touch; every orderly end (the window closed, Quit, SIGINT, SIGTERM, SIGHUP, the end
// of a script) leaves Qt's loop and gives the delegate its termination notice, once, which
// saves the state.
#pragma once

#include <memory>
#include <string>

#include "platform/qt/Binder.h"
#include "platform/qt/CommandLine.h"
#include "platform/qt/EventLoopDriver.h"
#include "platform/qt/MainInterface.h"

namespace qtui {

// Everything of one app run but Qt's application object, which must exist first.
class AppHost {
  public:
    // scale 0 chooses the largest whole number that fits the window on the primary screen.
    explicit AppHost(int scale);
    ~AppHost();
    AppHost(const AppHost&) = delete;
    AppHost& operator=(const AppHost&) = delete;

    MainInterface& interface() { return *interface_; }
    Binder& binder() { return *binder_; }

    // The launch notice: the window is shown and the saved state loaded and drawn.
    void launch();
    // The termination notice; only the first call does anything.
    void terminate();
    // The window as a PNG file.
    bool screenshot(const std::string& path) const;

    static int defaultScale();

  private:
    EventLoopDriver driver_;
    std::unique_ptr<MainInterface> interface_;
    std::unique_ptr<Binder> binder_;
};

// The app from start to end: Qt's application object, the host, SIGINT, SIGTERM and SIGHUP
// as orderly ends, the script if there is one, the screenshot at the end. Returns the exit
// status: 0, or 1 when a command of the script or the screenshot failed.
int ApplicationMain(int argc, char** argv, const LaunchOptions& options);

}  // namespace qtui
