// Binds a toolkit window and everything in it to elements of the page, and keeps them in step,
// as the Qt backend binds widgets: an element for each view (by its type: a label, a button, a
// row of buttons for a segmented control, a range input for a slider, a text input for a text
// field or search bar, so that the phone's keyboard comes up, a list for a table, or a plain
// box), made when the view joins the hierarchy and removed when it leaves, stacked as the
// subviews are. A view that draws gets a <canvas> whose backing store is at the device's
// pixels; each drawing pass copies only the rectangles the view asked to be redrawn, at the
// next animation frame. Presented screens slide up over the window.
// Input comes back from the page by element number: pointer phases for plain views and
// labels, taps, segments, slider values, text, the return key, focus and rows for controls.
// The binder owns the elements, never the views; the views must outlive it. User-interface
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/web/Bridge.h"

namespace webui {

class Binder {
  public:
    explicit Binder(ui::Window& window);
    ~Binder();
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // The element number of a view in the hierarchy (0: none), and back (null: none).
    int elementOf(const ui::View* view) const;
    ui::View* viewOf(int element) const;

    // The page's input, by element number; x, y in the window's points.
    void pointer(int element, bridge::PointerPhase phase, float x, float y);
    void tap(int element);
    void segment(int element, int index);
    void slider(int element, float value);
    void text(int element, const char* utf8);
    void returnKey(int element);
    void focus(int element, bool focused);
    void row(int element, int index);
    // A wheel turn or a pinch over the element: factor times larger about (x, y), window points.
    void magnify(int element, float factor, float x, float y);
    // Two fingers, the middle button or Space with a button moved the element's picture by
    // (dx, dy) window points; a tap of that many fingers on it.
    void pan(int element, float dx, float dy);
    void fingers(int element, int count);
    // A key the focused control left to the window (KeyCommand's input); true when taken.
    bool key(const char* input, bool command, bool shift);

    // Backing stores changed size (the viewport or the device's pixel ratio did): every canvas,
    // or that one, is drawn whole again.
    void redrawAll();
    void redraw(int element);
    // Draws what waits to be drawn; the animation frame calls it.
    void drawPending();

  private:
    using Kind = bridge::ElementKind;
    struct Bound {
        ui::View* view = nullptr;
        Kind kind = Kind::Plain;
        int parent = 0;
        bool canvas = false;  // a <canvas> is drawn from drawRect
        bool whole = false;   // the next pass draws the whole view
        std::vector<gfx::Rect> areas;
        std::vector<int> order;  // the subviews' elements as last stacked
    };

    static Kind kindOf(ui::View& view);
    void bindTree(ui::View& view, int parent);
    void unbindTree(ui::View& view);
    void changed(ui::View& view, ui::View::Change change);
    void syncSubviews(ui::View& view);
    void showGeometry(const Bound& b, int element);
    void showLook(const Bound& b, int element);
    void showContent(const Bound& b, int element);
    void askDisplay(Bound& b, int element);
    void scheduleFrame();
    void transition(ui::ViewController& screen, ui::ViewController::Transition transition);

    ui::Window& window_;
    std::unordered_map<const ui::View*, int> elements_;
    std::map<int, Bound> bound_;  // by element number, which grows with each element
    int next_ = 1;
    bool frameAsked_ = false;
    std::vector<std::uint8_t> scratch_;  // pixels converted for drawing, kept between passes
    ui::ViewController::TransitionObserver previousObserver_;
};

}  // namespace webui
