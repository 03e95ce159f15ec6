// The running application as its delegate sees it: the backend tells the delegate once that
// launching has finished and once that the application will terminate, in that order, and
// never the second without the first. Neither the application nor the delegate owns the other.
#pragma once

#include "platform/ui/Object.h"

namespace ui {

class Application;

class ApplicationDelegate {
  public:
    virtual void applicationDidFinishLaunching(Application& application) = 0;
    virtual void applicationWillTerminate(Application& application) = 0;

  protected:
    ~ApplicationDelegate() = default;
};

class Application : public Object {
  public:
    explicit Application(ApplicationDelegate* delegate = nullptr) : delegate_(delegate) {}

    // The backend's notices. Each reaches the delegate at most once; a termination before
    // launching has finished reaches no one.
    void finishLaunching();
    void terminate();
    bool isTerminated() const { return terminated_; }

  private:
    ApplicationDelegate* delegate_;
    bool launched_ = false;
    bool terminated_ = false;
};

}  // namespace ui
