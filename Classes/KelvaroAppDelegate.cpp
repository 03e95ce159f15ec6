#include "Classes/KelvaroAppDelegate.h"

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"
#include "platform/foundation/UserDefaults.h"

// The status line is written once here as well, so that it names the layer and the restored
// canvas from the start instead of staying blank until the first touch ends. From here on the
// queue and the identifiers are written through, and a restored queue goes out at once. The
// saved picture shows at once when it matches the restored history; otherwise it is redrawn.
void KelvaroAppDelegate::applicationDidFinishLaunching(ui::Application&) {
    if (window_ == nullptr || viewController_ == nullptr) return;
    window_->addSubview(viewController_->view());
    window_->makeKeyAndVisible();
    KVCanvas* canvas = viewController_->canvas();
    if (canvas == nullptr) return;
    canvas->loadDefaults();
    canvas->writeThroughTo(&foundation::UserDefaults::standardUserDefaults());
    canvas->showHistory();
    canvas->setInfoLabel();
    canvas->sync_agent.resume();
}

void KelvaroAppDelegate::applicationWillTerminate(ui::Application&) {
    if (viewController_ == nullptr) return;
    if (KVCanvas* canvas = viewController_->canvas()) canvas->saveDefaults();
}
