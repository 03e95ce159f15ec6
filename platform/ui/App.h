// One app run as a backend runs it: the toolkit objects it shows and notifies, owned by the app.
// Each front end's entry point implements App and hands a MakeApp to its backend, which makes
// the app once the backend is ready and keeps it for the whole run. The hooks a backend has no
// use for (a desktop window has no link) keep their defaults and are never called there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Application.h"
#include "platform/ui/ScriptedRun.h"
#include "platform/ui/Window.h"

namespace ui {

class App {
  public:
    virtual ~App() = default;
    // The window to show (its frame gives the size in points) and the application whose
    // delegate hears the launch and termination notices.
    virtual Window& window() = 0;
    virtual Application& application() = 0;
    // A run driven by a program, stepped by the backend after launch; null for a person's run.
    virtual ScriptedRun* scriptedRun() { return nullptr; }

    // The address the app is reached by (a page's link, /#<canvas id>): the canvas it names is
    // to be opened (the app may refuse an id it cannot use), and the canvas in use, which the
    // address follows.
    virtual void openLink(const std::string& /*canvasID*/) {}
    virtual std::string link() const { return {}; }
    // The backend may now end the app without any other notice (a page in the background can
    // be discarded): the app keeps what it would keep at its end, and goes on running.
    virtual void keepState() {}
    // The screen offers width × height points for the window (a browser's viewport, which a
    // phone turned on its side changes): the app may lay its window out again for that shape.
    virtual void fitViewport(float /*width*/, float /*height*/) {}
};

// Makes the app once the backend is ready (the app's objects may start requests as they are
// made). The console lives as long as the app.
using MakeApp = std::function<std::unique_ptr<App>(ScriptedRun::Console& console)>;

}  // namespace ui
