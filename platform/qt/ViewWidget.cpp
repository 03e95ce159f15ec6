#include "platform/qt/ViewWidget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/qt/Binder.h"
#include "platform/qt/QtPainter.h"
#include "platform/qt/Theme.h"
#include "platform/ui/Touch.h"

namespace qtui {

namespace {

QTransform qtransform(const gfx::AffineTransform& t) {
    return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty);
}

// How far a finger of a tap may stray, in points, and how long the tap may last.
constexpr double kTapSlop = 12.0;
constexpr quint64 kTapMilliseconds = 400;

}  // namespace

ViewWidget::ViewWidget(ui::View& view, Binder& binder) : binder_(binder), view_(&view) {
    setAttribute(Qt::WA_AcceptTouchEvents);
    followGeometry();
    if (!view.toolTip().empty()) setToolTip(QString::fromStdString(view.toolTip()));
}

double ViewWidget::scale() const {
    return binder_.scale();
}

// The window's widget: the layout follows its size.
void ViewWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (parentWidget() == nullptr && view_ != nullptr) binder_.fitTo(size());
}

void ViewWidget::unbind() {
    view_ = nullptr;
    mouseDown_ = touchDown_ = false;
    panAt_.reset();
}

void ViewWidget::viewChanged(ui::View::Change change) {
    if (view_ == nullptr) return;
    switch (change) {
        case ui::View::Change::Geometry:
            followGeometry();
            update();
            break;
        case ui::View::Change::Hidden:
            setVisible(!view_->isHidden());
            break;
        case ui::View::Change::Display:
            requestDisplay();
            break;
        case ui::View::Change::Appearance:
            if (toolTip().toStdString() != view_->toolTip())
                setToolTip(QString::fromStdString(view_->toolTip()));
            update();
            break;
        default:
            update();
            break;
    }
}

// A window is sized once, when it is made (the person resizes it from then on; the layout
// follows); the window system places it on the screen. The window's own subviews sit at the
// binder's origin, which centres the layout in it.
void ViewWidget::followGeometry() {
    const gfx::Rect f = view_->frame();
    const double n = scale();
    const auto px = [n](float v) { return int(std::lround(double(v) * n)); };
    const int w = px(f.x + f.width) - px(f.x), h = px(f.y + f.height) - px(f.y);
    if (parentWidget() == nullptr) {
        if (!sized_) resize(w, h);
        sized_ = true;
        return;
    }
    const QPoint at = parentWidget()->parentWidget() == nullptr ? binder_.origin() : QPoint();
    setGeometry(at.x() + px(f.x), at.y() + px(f.y), w, h);
}

// The asked areas are handed to Qt, which keeps them until it paints; the view's list is
// emptied at once so that it never grows into one box.
void ViewWidget::requestDisplay() {
    if (view_->needsDisplayWhole()) {
        update();
    } else {
        const QTransform t = contentTransform();
        for (const gfx::Rect& r : view_->needsDisplayAreas())
            update(t.mapRect(QRectF(r.x, r.y, r.width, r.height)).toAlignedRect());
    }
    view_->clearNeedsDisplay();
}

QTransform ViewWidget::contentTransform() const {
    QTransform t = QTransform::fromScale(scale(), scale());
    if (view_ == nullptr || view_->transform() == gfx::AffineTransform::identity()) return t;
    const double hx = view_->frame().width / 2.0, hy = view_->frame().height / 2.0;
    t.translate(hx, hy);
    t = qtransform(view_->transform()) * t;
    t.translate(-hx, -hy);
    return t;
}

gfx::Point ViewWidget::toPoints(QPointF position) const {
    const QPointF p = contentTransform().inverted().map(position);
    return {float(p.x()), float(p.y())};
}

void ViewWidget::paintBackground(QPainter& painter) {
    const gfx::Color& bg = view_->backgroundColor();
    const float border = view_->borderWidth();
    if (!(bg.alpha > 0.0f) && !(border > 0.0f)) return;
    const gfx::Rect b = view_->bounds();
    const double inset = border > 0.0f ? border / 2.0 : 0.0;
    const QRectF r(inset, inset, b.width - 2 * inset, b.height - 2 * inset);
    QPainterPath path;
    path.addRoundedRect(r, view_->cornerRadius(), view_->cornerRadius());
    painter.setRenderHint(QPainter::Antialiasing, view_->cornerRadius() > 0.0f);
    if (bg.alpha > 0.0f) painter.fillPath(path, theme::qcolor(bg));
    if (border > 0.0f) {
        QPen pen(theme::qcolor(view_->borderColor()));
        pen.setWidthF(border);
        painter.strokePath(path, pen);
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
}

void ViewWidget::paintEvent(QPaintEvent* event) {
    if (view_ == nullptr) return;
    QPainter painter(this);
    const QTransform t = contentTransform();
    painter.setTransform(t);
    paintBackground(painter);
    QtPainter canvas(painter, scratch_);
    const gfx::Rect b = view_->bounds();
    const QTransform back = t.inverted();
    for (const QRect& dirty : event->region()) {
        // The area in the view's points, widened to whole points and cut to its bounds.
        const QRectF area = back.mapRect(QRectF(dirty));
        const double x0 = std::max(0.0, std::floor(area.left()));
        const double y0 = std::max(0.0, std::floor(area.top()));
        const double x1 = std::min(double(b.width), std::ceil(area.right()));
        const double y1 = std::min(double(b.height), std::ceil(area.bottom()));
        if (x1 <= x0 || y1 <= y0) continue;
        view_->drawRect(gfx::Rect{float(x0), float(y0), float(x1 - x0), float(y1 - y0)}, canvas);
    }
}

void ViewWidget::pointer(Phase phase, QPointF position) {
    ui::View* v = view_;
    if (v == nullptr) return;
    const gfx::Point root = v->convertPoint_toView(toPoints(position), nullptr);
    // One finger, the touch set of every phase; the event carries nothing more.
    const ui::TouchSet t{ui::Touch(root)};
    const ui::Event e;
    switch (phase) {
        case Phase::Began:
            v->touchesBegan_withEvent(t, &e);
            break;
        case Phase::Moved:
            v->touchesMoved_withEvent(t, &e);
            break;
        case Phase::Ended:
            v->touchesEnded_withEvent(t, &e);
            break;
        case Phase::Cancelled:
            v->touchesCancelled_withEvent(t, &e);
            break;
    }
}

void ViewWidget::magnify(double factor, QPointF position) {
    ui::View* v = view_;
    if (v == nullptr || !std::isfinite(factor) || factor <= 0.0) return;
    v->magnifyBy_atPoint(float(factor), v->convertPoint_toView(toPoints(position), nullptr));
}

void ViewWidget::pan(QPointF pixels) {
    if (view_ == nullptr || pixels.isNull()) return;
    view_->panBy(gfx::Point{float(pixels.x() / scale()), float(pixels.y() / scale())});
}

void ViewWidget::wheelEvent(QWheelEvent* event) {
    if (view_ == nullptr || binder_.isAnimating() || event->angleDelta().y() == 0) {
        event->ignore();
        return;
    }
    // One notch (120) of the wheel is a fifth larger or smaller.
    magnify(std::pow(1.2, event->angleDelta().y() / 120.0), event->position());
    event->accept();
}

// A tap of several fingers ends when the last finger lifts: none strayed, and it was short.
int ViewWidget::followTap(const QTouchEvent& touch) {
    if (touch.type() == QEvent::TouchBegin) {
        tapFingers_ = 0;
        tapMoved_ = false;
        tapBegan_ = touch.timestamp();
    }
    tapFingers_ = std::max(tapFingers_, int(touch.points().size()));
    for (const QEventPoint& p : touch.points()) {
        const QPointF d = p.position() - p.pressPosition();
        if (std::hypot(d.x(), d.y()) > kTapSlop * scale()) tapMoved_ = true;
    }
    if (touch.type() != QEvent::TouchEnd) return 0;
    const int fingers = std::exchange(tapFingers_, 0);
    return fingers >= 2 && !tapMoved_ && touch.timestamp() - tapBegan_ <= kTapMilliseconds ? fingers
                                                                                           : 0;
}

// The tap is told once the touches of the event have had their effect (the first finger's
// stroke is dropped first).
bool ViewWidget::handleTouch(QEvent* event) {
    auto* touch = static_cast<QTouchEvent*>(event);
    const QInputDevice* device = touch->device();
    if (device != nullptr && device->type() == QInputDevice::DeviceType::Mouse) {
        event->accept();  // made from the mouse, which arrives on its own
        return true;
    }
    if (touch->points().isEmpty()) return true;
    const int tap = followTap(*touch);
    const bool handled = touchPoints(touch);
    if (tap > 0 && view_ != nullptr) view_->tappedWithFingers(tap);
    return handled;
}

bool ViewWidget::touchPoints(QTouchEvent* touch) {
    QEvent* event = touch;
    // Two fingers pinch about their middle and move the picture with it; the first finger's
    // touch is cancelled as the second comes, so that it goes no further.
    if (touch->points().size() >= 2 && view_ != nullptr && event->type() != QEvent::TouchBegin) {
        const QPointF a = touch->points()[0].position(), b = touch->points()[1].position();
        const double span = std::hypot(a.x() - b.x(), a.y() - b.y());
        const QPointF middle = (a + b) / 2.0;
        if (touchDown_) {
            touchDown_ = false;
            pointer(Phase::Cancelled, a);
        } else if (pinchSpan_ > 0.0 && span > 0.0) {
            magnify(span / pinchSpan_, middle);
            pan(middle - pinchMiddle_);
        }
        pinchSpan_ = span;
        pinchMiddle_ = middle;
        if (event->type() != QEvent::TouchUpdate) pinchSpan_ = 0.0;
        event->accept();
        return true;
    }
    pinchSpan_ = 0.0;
    const QPointF position = touch->points().first().position();
    if (event->type() == QEvent::TouchBegin) {
        QWidget* under = childAt(position.toPoint());
        if ((under != nullptr && dynamic_cast<ViewWidget*>(under) == nullptr) || view_ == nullptr ||
            binder_.isAnimating()) {
            event->ignore();
            return false;
        }
        touchDown_ = true;
        pointer(Phase::Began, position);
    } else if (touchDown_) {
        const bool ends = event->type() != QEvent::TouchUpdate;
        if (ends) touchDown_ = false;
        pointer(event->type() == QEvent::TouchUpdate ? Phase::Moved
                : event->type() == QEvent::TouchEnd  ? Phase::Ended
                                                     : Phase::Cancelled,
                position);
    }
    event->accept();
    return true;
}

bool ViewWidget::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
            return handleTouch(event);
        case QEvent::ScreenChangeInternal:
            // The window moved to a screen of another pixel ratio.
            if (parentWidget() == nullptr && view_ != nullptr) binder_.followScreen();
            return QWidget::event(event);
        default:
            return QWidget::event(event);
    }
}

// The middle button, or the left one with Space held, pans instead of touching.
void ViewWidget::mousePressEvent(QMouseEvent* event) {
    const bool panning = event->button() == Qt::MiddleButton ||
                         (event->button() == Qt::LeftButton && binder_.spaceHeld());
    if (event->source() != Qt::MouseEventNotSynthesized ||
        (event->button() != Qt::LeftButton && !panning) || view_ == nullptr ||
        binder_.isAnimating() || touchDown_ || mouseDown_ || panAt_) {
        event->ignore();
        return;
    }
    if (panning) {
        panAt_ = event->position();
        return;
    }
    mouseDown_ = true;
    pointer(Phase::Began, event->position());
}

void ViewWidget::mouseMoveEvent(QMouseEvent* event) {
    if (event->source() != Qt::MouseEventNotSynthesized || (!mouseDown_ && !panAt_)) {
        event->ignore();
        return;
    }
    if (panAt_) {
        const QPointF from = *panAt_;
        panAt_ = event->position();
        pan(event->position() - from);
        return;
    }
    pointer(Phase::Moved, event->position());
}

void ViewWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->source() == Qt::MouseEventNotSynthesized && panAt_ &&
        (event->buttons() & (Qt::LeftButton | Qt::MiddleButton)) == 0) {
        panAt_.reset();
        return;
    }
    if (event->source() != Qt::MouseEventNotSynthesized || event->button() != Qt::LeftButton ||
        !mouseDown_) {
        event->ignore();
        return;
    }
    mouseDown_ = false;
    pointer(Phase::Ended, event->position());
}

}  // namespace qtui
