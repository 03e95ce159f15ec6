#include "Classes/KVCanvasDisplay.h"

KVCanvasDisplay::KVCanvasDisplay(const gfx::Rect& frame) : ui::View(frame) {}
