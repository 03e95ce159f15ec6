// A view the user acts on. The backend, after applying the user's input to the control's
// state, calls sendAction; a change made by the code fires the change hook only.
#pragma once

#include <functional>

#include "platform/ui/View.h"

namespace ui {

class Control : public View {
  public:
    using Action = std::function<void(Object* sender)>;

    using View::View;

    void setAction(Action action) { action_ = std::move(action); }
    // Calls the action with this control as the sender; nothing when none is set.
    void sendAction();

  private:
    Action action_;
};

}  // namespace ui
