// The eyedropper: picking the pen colour from the picture.
#include "Classes/KVCanvas.h"

// Picks the pen colour from the picture under a touch and shows it in spuit_view.
void KVCanvas::spuitAtX_y(std::int32_t, std::int32_t) {}

// Ends a colour pick: hides spuit_view and returns to the pen.
void KVCanvas::spuitEnded() {}
