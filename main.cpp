// kelvaro: the app on Qt. The settings take --server and --profile, the app's launch options
// the rest (a canvas's link among them); a bad command line or script is one line on stderr and
// exit status 2, before anything runs, and a profile open in another window is exit status 1.
// Then the Qt backend runs the app's interface, and its script if there is one, until the app
// ends.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/CommandLine.h"
#include "app/MainInterface.h"
#include "app/Script.h"
#include "app/ScriptRunner.h"
#include "platform/foundation/ProfileLock.h"
#include "platform/foundation/Settings.h"
#include "platform/qt/Application.h"
#include "platform/ui/App.h"

namespace {

// The interface layout as the Qt backend runs it, with the script's run when there is one.
class QtFrontEnd final : public ui::App {
  public:
    QtFrontEnd(std::optional<app::Script> script, ui::ScriptedRun::Console& console) {
        if (script) runner_.emplace(std::move(*script), interface_, console);
    }
    // Gone only as the process ends, after the termination notice wrote the state.
    ~QtFrontEnd() override { interface_.canvas().keepHistoryToProcessEnd(); }
    ui::Window& window() override { return interface_.window; }
    ui::Application& application() override { return interface_.application; }
    ui::ScriptedRun* scriptedRun() override { return runner_ ? &*runner_ : nullptr; }
    // The command line's link, its id already checked.
    void openLink(const std::string& canvasID) override {
        if (canvasID != interface_.canvas().canvas_id) interface_.canvas().setCanvasID(canvasID);
    }

  private:
    app::MainInterface interface_;
    std::optional<app::ScriptRunner> runner_;
};

// A bad command line or script: one line, exit status 2.
int refuse(const std::string& problem) {
    std::fprintf(stderr, "kelvaro: %s\n", problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(app::usage().c_str(), stdout);
            return 0;
        }
    }
    if (auto problem = foundation::configure(argc, argv)) return refuse(*problem);
    const auto parsed = app::parseLaunchOptions(argc, argv);
    if (const auto* problem = std::get_if<std::string>(&parsed)) return refuse(*problem);
    const auto& options = std::get<app::LaunchOptions>(parsed);
    // A link names its own server, in place of --server and the environment's.
    if (options.link) {
        foundation::Settings settings = foundation::settings();
        settings.server_url = options.link->server;
        foundation::setSettings(std::move(settings));
    }
    std::optional<app::Script> script;
    if (options.script) {
        auto loaded = app::Script::load(*options.script);
        if (const auto* problem = std::get_if<std::string>(&loaded)) return refuse(*problem);
        script = std::move(std::get<app::Script>(loaded));
    }
    // Two windows on one profile would each write their own state over the other's.
    std::optional<foundation::ProfileLock> lock;
    if (const auto& profile = foundation::settings().profile_directory; !profile.empty()) {
        auto taken = foundation::ProfileLock::acquire(profile);
        if (const auto* problem = std::get_if<std::string>(&taken)) {
            std::fprintf(stderr, "kelvaro: %s\n", problem->c_str());
            return 1;
        }
        lock.emplace(std::move(std::get<foundation::ProfileLock>(taken)));
    }
    const qtui::RunOptions run{
        options.scale, script.has_value(), options.screenshot,
        options.link ? std::optional<std::string>(options.link->canvas) : std::nullopt};
    return qtui::ApplicationMain(argc, argv, run, [&script](ui::ScriptedRun::Console& console) {
        return std::make_unique<QtFrontEnd>(std::move(script), console);
    });
}
