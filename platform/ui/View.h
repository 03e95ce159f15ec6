// A rectangle of the screen as plain state: frame, hidden flag, background colour, transform,
// subviews and the areas asked to be redrawn. No drawing happens here: a backend binds a
// widget to each view, reads this state and is told of changes through the change hook.
// Subviews are not owned; a view leaves its superview and lets go of its subviews when it is
// destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Object.h"

namespace ui {

class View : public Object {
  public:
    enum class Change { Geometry, Hidden, Appearance, Subviews, Display, Content };
    using ChangeHook = std::function<void(View&, Change)>;

    explicit View(const gfx::Rect& frame = {});
    ~View() override;

    // Geometry: the frame in the superview's coordinates; bounds are the view's own, origin 0.
    const gfx::Rect& frame() const { return frame_; }
    void setFrame(const gfx::Rect& frame);
    gfx::Rect bounds() const { return {0.0f, 0.0f, frame_.width, frame_.height}; }
    gfx::Point center() const;
    void setCenter(gfx::Point c);
    // Acts about the view's centre; identity by default.
    const gfx::AffineTransform& transform() const { return transform_; }
    void setTransform(const gfx::AffineTransform& t);

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    const gfx::Color& backgroundColor() const { return background_; }
    void setBackgroundColor(const gfx::Color& c);

    // The hierarchy, back to front.
    const std::vector<View*>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    void addSubview(View* v);
    // index beyond the end appends; a view already elsewhere is moved.
    void insertSubview_atIndex(View* v, std::size_t index);
    void removeFromSuperview();

    // Redraw requests, kept until the backend has drawn them (clearNeedsDisplay). Areas are in
    // the view's own coordinates, cut to its bounds; an area wholly outside is dropped. At
    // most kMaxAreas are kept separately, beyond that they merge into their bounding box, so a
    // request never allocates.
    static constexpr std::size_t kMaxAreas = 16;
    void setNeedsDisplay();
    void setNeedsDisplayInRect(const gfx::Rect& r);
    bool needsDisplayWhole() const { return needsWhole_; }
    const std::vector<gfx::Rect>& needsDisplayAreas() const { return areas_; }
    void clearNeedsDisplay();

    // One hook, for the backend bound to this view.
    void setChangeHook(ChangeHook hook) { hook_ = std::move(hook); }

  protected:
    void changed(Change c);

  private:
    gfx::Rect frame_;
    gfx::AffineTransform transform_;
    bool hidden_ = false;
    gfx::Color background_{0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<View*> subviews_;
    View* superview_ = nullptr;
    bool needsWhole_ = false;
    std::vector<gfx::Rect> areas_;
    ChangeHook hook_;
};

}  // namespace ui
