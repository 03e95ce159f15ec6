#include "Classes/StrokeSyncAgent.h"

StrokeSyncAgent::StrokeSyncAgent() : delegate(std::make_unique<StrokeSyncDelegate>()) {
    delegate->agent = this;
}

void StrokeSyncAgent::append_stroke(const KVStroke&) {}
