// Runs an app in the page: its window bound to elements, the run loop on the browser's event
// loop, the page's link, the clipboard and
// downloads for sharing, and the lifecycle. At
// launch the application's delegate shows the window and loads and draws the saved state
// before the page takes the first touch; the page going away (closed, reloaded, left) gives
// the delegate its termination notice, once, and the page being hidden lets the app keep its
// state, as a page in the background may be discarded unannounced. Nothing here blocks:
// ApplicationMain returns and the browser's event loop runs the app from then on. Which app it runs
// is the front end's: its entry point implements ui::App and makes it here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/App.h"
#include "platform/ui/ScriptedRun.h"
#include "platform/ui/Sharing.h"
#include "platform/ui/Window.h"
#include "platform/web/Binder.h"

namespace webui {

// Everything of one app run in the page. As the console it prints to the browser's console
// (and keeps the lines for whoever drives the page); it takes no pictures of its own.
class AppHost final : public ui::ScriptedRun::Console {
  public:
    explicit AppHost(const ui::MakeApp& make);
    ~AppHost();
    AppHost(const AppHost&) = delete;
    AppHost& operator=(const AppHost&) = delete;

    ui::App& app() { return *app_; }
    Binder& binder() { return *binder_; }

    // The launch notice, then the canvas of the page's link, if it names one.
    void launch();
    // The termination notice; only the first call does anything.
    void terminate();
    // The page was hidden: the app keeps its state, unless it has ended.
    void hidden();
    // The page's pixels a point changed (its fit, or the device's ratio): the window hears it.
    void followScreen();
    // The viewport is width × height CSS pixels: the app may lay its window out for it.
    void fitViewport(float width, float height);
    // The page's link changed: open the canvas it names.
    void followLink();
    // The link names the canvas in use.
    void showLink();

    void print(const std::string& line) override;
    void complain(const std::string& line) override;
    bool screenshot(const std::string& path) override;

  private:
    std::unique_ptr<ui::App> app_;
    std::unique_ptr<Binder> binder_;
    std::string shownLink_;
    ui::SharingServices previousSharing_;
};

// Starts the app: fixes the settings (the server is the page's own origin), makes the host and
// launches it, then steps the app's scripted run if it has one. Returns at once.
void ApplicationMain(const ui::MakeApp& make);

// The host of the running app, or null before ApplicationMain.
AppHost* runningHost();

// Steps a scripted run on the browser's event loop, as a person's touches would arrive; calls
// ended with its status at its end. The run must live until then.
void runScript(ui::ScriptedRun& run, std::function<void(int status)> ended);

// Tells whoever drives the page that the script it asked for has ended, with its status.
void announceScriptEnd(int status);

}  // namespace webui
