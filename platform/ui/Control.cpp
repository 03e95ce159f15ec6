/*
 * Runs the stored action; the test matters because calling an empty std::function throws.
 */
#include "platform/ui/Control.h"

namespace ui {

void Control::sendAction() {
    if (action_) action_(this);
}

}  // namespace ui
