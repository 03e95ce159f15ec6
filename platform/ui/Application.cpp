/*
 * Latches each notice in a flag set before the delegate is called, so a repeated or nested call
 * returns without a second notice.
 */
#include "platform/ui/Application.h"

namespace ui {

void Application::finishLaunching() {
    if (launched_ || terminated_) return;
    launched_ = true;
    if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching(*this);
}

void Application::terminate() {
    if (!launched_ || terminated_) return;
    terminated_ = true;
    if (delegate_ != nullptr) delegate_->applicationWillTerminate(*this);
}

}  // namespace ui
