// The root of the toolkit's objects: what an action hands to its target as the sender.
#pragma once

namespace ui {

class Object {
  public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;
};

}  // namespace ui
