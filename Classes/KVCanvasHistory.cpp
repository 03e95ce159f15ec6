// The strokes history: merging what the server returns, redrawing and undoing.
#include "Classes/KVCanvas.h"

// Merges the strokes the server has returned into the history.
void KVCanvas::get_response(const foundation::Notification*) {}
