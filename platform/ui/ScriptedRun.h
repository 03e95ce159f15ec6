// A run of the app driven by a program instead of a person (a script, in tests and demos). The
// app implements it; the backend's event loop asks it for one step at a time and does what the
// step asks (go on, sleep, wait until a condition holds) before the next, so that replies and
// redraws are delivered between the steps as they would be between a person's touches. The run
// prints and takes pictures of the window through the backend's console. User-interface thread
// only; the backend owns neither the run nor the console it hands it.
#pragma once

#include <chrono>
#include <string>
#include <variant>

namespace ui {

class ScriptedRun {
  public:
    // What the run may ask of the backend besides waiting.
    class Console {
      public:
        virtual void print(const std::string& line) = 0;     // one line of output
        virtual void complain(const std::string& line) = 0;  // one line of error
        // The window as a PNG file; false when it cannot be written.
        virtual bool screenshot(const std::string& path) = 0;

      protected:
        ~Console() = default;
    };

    struct Next {};  // go on at the next turn of the loop
    struct Sleep {
        std::chrono::milliseconds duration;
    };
    // Turn the loop until conditionMet() or the limit has passed, then call waitEnded().
    struct WaitUntil {
        std::chrono::milliseconds limit;
    };
    struct End {
        int status = 0;  // the process's exit status
    };
    using Step = std::variant<Next, Sleep, WaitUntil, End>;

    virtual Step step() = 0;
    virtual bool conditionMet() const = 0;
    virtual void waitEnded(bool met) = 0;

  protected:
    ~ScriptedRun() = default;
};

}  // namespace ui
