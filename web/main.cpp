// kelvaro in the browser: the app shell joined with the web backend. The page's server is the
// app's server; the page's link (/#<canvas id>) opens that canvas. For whoever drives the page
// (the browser tests), kvweb_script runs script lines, as --script does for the Qt app.
#include <emscripten/emscripten.h>

#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Classes/Protocol.h"
#include "app/MainInterface.h"
#include "app/Script.h"
#include "app/ScriptRunner.h"
#include "platform/ui/App.h"
#include "platform/web/Application.h"

namespace {

class WebFrontEnd final : public ui::App {
  public:
    ui::Window& window() override { return interface_.window; }
    ui::Application& application() override { return interface_.application; }
    // A link names a canvas only by an id the server takes. Any other link (typed by hand, cut
    // short, crafted) leaves the canvas in use as it is, since the server would refuse every
    // stroke sent to it for good and they would be lost.
    // It opens in the background, as a row of the canvas screen does.
    void openLink(const std::string& canvasID) override {
        if (protocol::canvasIdFault(canvasID) != protocol::IdFault::None) return;
        opening_ = canvasID;
        interface_.viewController.openCanvas(
            canvasID, "Opening " + KelvaroViewController::describeCanvasID(canvasID).first + "…");
    }
    // The page keeps the link it was opened with while that canvas opens.
    std::string link() const override {
        if (interface_.viewController.isLoading() && !opening_.empty()) return opening_;
        return interface_.canvas().canvas_id;
    }
    void keepState() override { interface_.canvas().saveDefaults(); }
    void fitViewport(float width, float height) override { interface_.fitViewport(width, height); }

    app::MainInterface& interface() { return interface_; }

  private:
    app::MainInterface interface_;
    std::string opening_;  // the canvas of the last link followed
};

WebFrontEnd* frontEnd = nullptr;

// The scripts the page asked for, each kept until its end; one may be asked for while another
// still runs.
std::list<app::ScriptRunner> runners;

}  // namespace

extern "C" {

// Runs the lines as a script through the same controls a person's touches reach; its output
// goes to the host's console. The page hears of the end (announceScriptEnd), with 2 for
// a script that does not parse (its message printed first).
EMSCRIPTEN_KEEPALIVE void kvweb_script(const char* text) {
    webui::AppHost* host = webui::runningHost();
    auto parsed = app::Script::parse(text);
    if (host == nullptr || frontEnd == nullptr) {
        webui::announceScriptEnd(2);
        return;
    }
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        host->complain(*problem);
        webui::announceScriptEnd(2);
        return;
    }
    runners.emplace_back(std::move(std::get<app::Script>(parsed)), frontEnd->interface(), *host);
    const auto runner = std::prev(runners.end());
    webui::runScript(*runner, [runner](int status) {
        runners.erase(runner);
        webui::announceScriptEnd(status);
    });
}

// The canvas's composed picture, for whoever drives the page to compare: 320 × 480 points at
// the backing scale.
EMSCRIPTEN_KEEPALIVE const void* kvweb_display_bitmap() {
    return frontEnd != nullptr ? frontEnd->interface().canvas().display_bitmap.get() : nullptr;
}
EMSCRIPTEN_KEEPALIVE int kvweb_display_scale() {
    return frontEnd != nullptr ? frontEnd->interface().canvas().backingScale() : 1;
}
}

int main() {
    webui::ApplicationMain([](ui::ScriptedRun::Console&) {
        auto app = std::make_unique<WebFrontEnd>();
        frontEnd = app.get();
        return app;
    });
    return 0;
}
