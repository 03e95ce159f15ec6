// Binds a toolkit window and everything in it to Qt widgets, and keeps them in step: a widget
// for each view (by its type: label, button, segmented control, slider, text field, search bar,
// table, or a plain view that draws through the Painter), made when the view joins the
// hierarchy and dropped when it leaves, stacked as the subviews are. Presented screens slide up
// over the window and slide down when dismissed, as on a phone.
// The binder owns the widgets, never the views; the views must outlive it. Its destructor
// detaches from every view first. User-interface thread only.
#pragma once

#include <QWidget>
#include <memory>
#include <unordered_map>

#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace qtui {

class ViewWidget;

class Binder {
  public:
    static constexpr int SlideMilliseconds = 250;
    // The smallest scale the window can be made: 12-point text at 10 pixels.
    static constexpr double MinimumScale = 10.0 / 12.0;

    // scale: screen pixels per point at first. The window can then be resized: the whole
    // layout scales by any factor to fit it, centred.
    Binder(ui::Window& window, double scale);
    ~Binder();
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // The top-level widget of the window, shown while the window is not hidden.
    QWidget& windowWidget() const;
    double scale() const { return scale_; }
    // Where the window's content starts inside the top-level widget, in pixels.
    QPoint origin() const { return origin_; }
    // Scales the layout to the largest that fits the size, centred in it; every widget follows.
    void fitTo(QSize size);
    // Tells the window how many screen pixels a point now is: the scale times the pixel ratio
    // of the screen the window is on.
    void followScreen();
    // A screen is sliding in or out; input waits until it is done.
    bool isAnimating() const { return animations_ > 0; }
    // The widget of a view in the hierarchy, or null.
    ViewWidget* widgetOf(const ui::View* view) const;
    // Space is held down (outside a text field): a drag with the button pans.
    bool spaceHeld() const { return spaceHeld_; }
    void setSpaceHeld(bool held) { spaceHeld_ = held; }

  private:
    ViewWidget* make(ui::View& view);
    void bindKeys();
    void bindTree(ui::View& view, QWidget* parent);
    void unbindTree(ui::View& view);
    void changed(ui::View& view, ui::View::Change change);
    void syncSubviews(ui::View& view);
    void transition(ui::ViewController& screen, ui::ViewController::Transition transition,
                    bool animated);
    void slide(QWidget& widget, int fromY, int toY, bool deleteAfter);

    ui::Window& window_;
    double scale_;
    QPoint origin_;
    std::unordered_map<const ui::View*, ViewWidget*> widgets_;  // owned through their parents
    std::unique_ptr<ViewWidget> top_;
    int animations_ = 0;
    bool spaceHeld_ = false;
    ui::ViewController::TransitionObserver previousObserver_;
};

}  // namespace qtui
