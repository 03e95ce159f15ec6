// A rectangle of the screen as plain state: frame, hidden flag, background colour, transform,
// subviews and the areas asked to be redrawn. No drawing happens here: a backend binds a
// widget to each view, reads this state and is told of changes through the change hook.
// Subviews are not owned; a view leaves its superview and lets go of its subviews when it is
// destroyed. A view's next responder is its view controller, if it has one, else its superview.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Responder.h"

namespace ui {

class Painter;
class ViewController;

class View : public Responder {
  public:
    enum class Change { Geometry, Hidden, Appearance, Subviews, Display, Content, Focus };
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
    // The outline the backend draws around the background: corner radius and border, in points.
    float cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(float radius);
    float borderWidth() const { return borderWidth_; }
    const gfx::Color& borderColor() const { return borderColor_; }
    void setBorder(float width, const gfx::Color& color);

    // A line the backend shows while the pointer rests over the view; empty for none.
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string text);

    // Points between the coordinates of this view and of another in the same hierarchy, through
    // every frame and transform on the way; view null stands for the root of this hierarchy.
    gfx::Point convertPoint_toView(gfx::Point p, const View* view) const;
    gfx::Point convertPoint_fromView(gfx::Point p, const View* view) const;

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

    // Draws area r (own coordinates) of what this view shows over its background; the backend
    // calls it in its drawing pass, with the view's transform already applied. Draws nothing
    // by default.
    virtual void drawRect(const gfx::Rect& r, Painter& painter);

    // The view controller whose view this is (set by ViewController::setView), not owned.
    ViewController* viewController() const { return viewController_; }
    Responder* nextResponder() const override;

    // One hook, for the backend bound to this view.
    void setChangeHook(ChangeHook hook) { hook_ = std::move(hook); }

  protected:
    void changed(Change c);
    void firstResponderChanged() override { changed(Change::Focus); }

  private:
    friend class ViewController;
    // This view's point in its superview's coordinates, and back.
    gfx::Point toSuperview(gfx::Point p) const;
    gfx::Point fromSuperview(gfx::Point q) const;

    gfx::Rect frame_;
    gfx::AffineTransform transform_;
    bool hidden_ = false;
    gfx::Color background_{0.0f, 0.0f, 0.0f, 0.0f};
    float cornerRadius_ = 0.0f;
    float borderWidth_ = 0.0f;
    gfx::Color borderColor_{0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<View*> subviews_;
    View* superview_ = nullptr;
    ViewController* viewController_ = nullptr;
    bool needsWhole_ = false;
    std::vector<gfx::Rect> areas_;
    ChangeHook hook_;
    std::string toolTip_;
};

}  // namespace ui
