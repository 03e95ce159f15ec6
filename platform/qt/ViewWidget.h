// The widget bound to one toolkit view: placed at the view's frame times the scale, shown as
// the view's hidden flag says, painted from the view's state (background, outline, drawRect
// through the Painter, with the view's transform applied), and turning touches and the left
// mouse button into the view's touch calls. The binder makes one per view and tells it of the
// view's changes; the subclasses are the controls.
//
// Input: a QTouchEvent counts by its first point; the left mouse button is a single touch. A
// second finger makes a pinch, as the mouse wheel and a touchpad's pinch do.
// Mouse events that Qt made from touches, and touches it made from the mouse, are ignored, so
// that nothing arrives twice. A touch over a Qt text field or list inside this widget is left to
// Qt, which turns it into mouse events for that widget.
#pragma once

#include <QTouchEvent>
#include <QTransform>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ui/View.h"

namespace qtui {

class Binder;

class ViewWidget : public QWidget {
  public:
    ViewWidget(ui::View& view, Binder& binder);

    // Null once the view has left the bound hierarchy.
    ui::View* view() const { return view_; }
    // The view has left: the widget forgets it and does nothing more.
    virtual void unbind();
    // Called by the binder after each change of the bound view.
    virtual void viewChanged(ui::View::Change change);

    // From the view's own points to this widget's pixels: the scale, and the view's transform
    // about its centre.
    QTransform contentTransform() const;

  protected:
    enum class Phase { Began, Moved, Ended, Cancelled };

    double scale() const;
    void resizeEvent(QResizeEvent* event) override;
    Binder& binder() const { return binder_; }

    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    // A touch (or the mouse) at a point of this widget, in pixels. By default the view's
    // responder chain gets it as a ui touch.
    virtual void pointer(Phase phase, QPointF position);
    // A pinch or a wheel turn at a point of this widget, in pixels: the view's responder chain
    // gets it in window points.
    void magnify(double factor, QPointF position);
    // The view's background and outline, in the content transform.
    void paintBackground(QPainter& painter);
    // A widget pixel position in the view's own points.
    gfx::Point toPoints(QPointF position) const;

  private:
    void followGeometry();
    void requestDisplay();
    bool handleTouch(QEvent* event);
    bool touchPoints(QTouchEvent* touch);
    // The fingers of a tap that this event ends, else 0.
    int followTap(const QTouchEvent& touch);
    // The view's responder chain moves what it shows by that many pixels of this widget.
    void pan(QPointF pixels);

    Binder& binder_;
    ui::View* view_;
    bool mouseDown_ = false;
    bool touchDown_ = false;
    // A drag with the middle button, or with Space held: where it was last, in pixels.
    std::optional<QPointF> panAt_;
    // The touch sequence so far, for a tap of several fingers: the most fingers down at once,
    // whether any moved beyond a tap, when the first came (ms, the events' clock).
    int tapFingers_ = 0;
    bool tapMoved_ = false;
    quint64 tapBegan_ = 0;
    QPointF pinchMiddle_;  // the two fingers' middle at the last step of a pinch, pixels
    double pinchSpan_ = 0.0;
    bool sized_ = false;  // a window's widget: sized once              // the two fingers' distance
                          // at the last step of a pinch
    std::vector<std::uint32_t> scratch_;  // pixels converted for drawing, kept between passes
};

}  // namespace qtui
