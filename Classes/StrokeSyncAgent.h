// The stroke synchronisation agent held by each canvas, with its connection delegate.
// This is the canvas's view of it: the back-reference and the hand-over of finished strokes.
#pragma once

#include <memory>

#include "Classes/KVStroke.h"

class KVCanvas;
struct StrokeSyncAgent;

class StrokeSyncDelegate {
  public:
    StrokeSyncAgent* agent = nullptr;
};

struct StrokeSyncAgent {
    KVCanvas* canvas = nullptr;  // the canvas that holds this agent; not owned
    std::unique_ptr<StrokeSyncDelegate> delegate;

    StrokeSyncAgent();

    // Queues a finished stroke for the server.
    void append_stroke(const KVStroke& stroke);
};
