// The application delegate: at launch it puts the canvas into the window, shows it, restores
// the saved state and draws it before any touch is taken; at termination it saves the state.
// The window and the view controller belong to the interface layout; the delegate points at
// them.
#pragma once

#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

class KelvaroViewController;

class KelvaroAppDelegate : public ui::Object, public ui::ApplicationDelegate {
  public:
    ui::Window* window() const { return window_; }
    void setWindow(ui::Window* window) { window_ = window; }
    KelvaroViewController* viewController() const { return viewController_; }
    void setViewController(KelvaroViewController* controller) { viewController_ = controller; }

    void applicationDidFinishLaunching(ui::Application& application) override;
    // The only place the state is saved.
    void applicationWillTerminate(ui::Application& application) override;

  private:
    ui::Window* window_ = nullptr;
    KelvaroViewController* viewController_ = nullptr;
};
