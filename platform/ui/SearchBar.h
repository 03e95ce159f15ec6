// A text field for a search, UTF-8; its action is the search being asked for (the search key).
#pragma once

#include "platform/ui/TextField.h"

namespace ui {

class SearchBar : public TextField {
  public:
    using TextField::TextField;
};

}  // namespace ui
