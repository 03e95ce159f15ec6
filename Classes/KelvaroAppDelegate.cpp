#include "Classes/KelvaroAppDelegate.h"

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"
#include "platform/foundation/UserDefaults.h"

// The status line is written once here as well, so that it names the layer and the restored
// canvas from the start instead of staying blank until the first touch ends. From here on the
// queue and the identifiers are written through, a restored queue goes out at once, and the
// canvas's change stream opens. The saved picture shows at once when it matches the restored
// history; otherwise it is redrawn. Once it is drawn, the history it shows is read.
void KelvaroAppDelegate::applicationDidFinishLaunching(ui::Application&) {
    if (window_ == nullptr || viewController_ == nullptr) return;
    window_->addSubview(viewController_->view());
    window_->makeKeyAndVisible();
    KVCanvas* canvas = viewController_->canvas();
    if (canvas == nullptr) return;
    canvas->loadDefaultsHistoryLater(foundation::UserDefaults::standardUserDefaults());
    viewController_->loadPen(foundation::UserDefaults::standardUserDefaults());
    canvas->writeThroughTo(&foundation::UserDefaults::standardUserDefaults());
    canvas->showHistory();
    canvas->setInfoLabel();
    canvas->sync_agent.resume();
    canvas->startWatching();
    viewController_->startStatusUpdates();
    viewController_->showWelcomeIfNeeded();
}

void KelvaroAppDelegate::applicationWillTerminate(ui::Application&) {
    if (viewController_ == nullptr) return;
    // The pen goes with the rest of the state, which the canvas then writes out.
    viewController_->savePen(foundation::UserDefaults::standardUserDefaults());
    if (KVCanvas* canvas = viewController_->canvas()) canvas->saveDefaults();
}
