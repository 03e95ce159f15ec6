// Runs a checked script (Script.h) through the same objects and actions that a person's
// touches reach: the controller's touch forwarding, the toolbar's controls, the dialogs'
// controls. No toolkit backend here: the backend's loop steps the run (platform/ui/ScriptedRun.h)
// and waits where a command asks for it. It holds the interface and the console by reference;
// both must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/Script.h"
#include "platform/ui/ScriptedRun.h"

namespace app {

class MainInterface;

// Runs the commands one at a time: step() runs the next one and says what the backend has to
// do before the following step. A failed command prints its message through the console and
// ends the run with status 1.
class ScriptRunner final : public ui::ScriptedRun {
  public:
    ScriptRunner(Script script, MainInterface& interface, Console& console);

    Step step() override;
    // The wait of wait-sync: nothing in flight, nothing queued, no notification waiting; of
    // wait-strokes: the history holds the strokes asked for; of wait-load: no search or open
    // waits.
    bool conditionMet() const override;
    // Prints "sync: done" or "sync: timeout"; "strokes: N", or "strokes: timeout N", N the
    // strokes held; "load: timeout" when the load did not come (nothing when it did).
    void waitEnded(bool met) override;

  private:
    Step run(const ScriptCommand& command);
    void closeScreens();
    void openNicknameScreen();
    void touch(const ScriptCommand& command);
    void pen(const ScriptCommand& command);
    void pickColor(std::uint32_t rgb);
    std::string value(const std::string& name) const;

    Script script_;
    MainInterface& ui_;
    Console& console_;
    std::size_t next_ = 0;
    std::int64_t lastLift_ = 0;  // milliseconds since 1970 just after the last release
    std::optional<std::size_t> strokesWanted_;        // while wait-strokes waits
    std::optional<std::size_t> previewPointsWanted_;  // while wait-preview waits
    std::optional<std::string> linkWanted_;           // while wait-link waits
    bool loadWaited_ = false;                         // while wait-load waits
};

}  // namespace app
