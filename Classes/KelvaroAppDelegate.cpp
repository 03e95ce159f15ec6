#include "Classes/KelvaroAppDelegate.h"

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"

// The status line is written once here as well, so that it names the layer and the restored
// canvas from the start instead of staying blank until the first touch ends.
void KelvaroAppDelegate::applicationDidFinishLaunching(ui::Application&) {
    if (window_ == nullptr || viewController_ == nullptr) return;
    window_->addSubview(viewController_->view());
    window_->makeKeyAndVisible();
    KVCanvas* canvas = viewController_->canvas();
    if (canvas == nullptr) return;
    canvas->loadDefaults();
    canvas->redrawStrokes(canvas->layerBitmaps());
    canvas->setInfoLabel();
}

void KelvaroAppDelegate::applicationWillTerminate(ui::Application&) {
    if (viewController_ == nullptr) return;
    if (KVCanvas* canvas = viewController_->canvas()) canvas->saveDefaults();
}
