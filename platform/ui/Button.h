// A control the user taps: a title, and its look. A rounded-rect button shows its title in the
// tint colour; a custom button fills itself with its background colour (a colour swatch, say).
// Its action is the tap, fired when a touch that began on it ends on it.
#pragma once

#include <string>

#include "platform/ui/Control.h"

namespace ui {

class Button : public Control {
  public:
    enum class Type { RoundedRect, Custom };

    explicit Button(Type type = Type::RoundedRect, const gfx::Rect& frame = {});

    Type buttonType() const { return type_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    // A prominent button (the one that applies a screen) is drawn filled with the tint.
    bool isProminent() const { return prominent_; }
    void setProminent(bool prominent);

  private:
    Type type_;
    std::string title_;
    bool prominent_ = false;
};

}  // namespace ui
