/*
 * Draws the label, button, segmented control and slider by hand and turns pointer phases into
 * changes of their toolkit objects. Each widget fetches its object through view() on every paint
 * or pointer event and gives up when that is null. Input runs one way: pointer() keeps a little
 * press state, changes the object and sends its action, and paintEvent() reads the object afresh,
 * so no copy of a value or title is kept here. Sizes are written in points and become pixels
 * through scale().
 */
#include "platform/qt/Controls.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "platform/qt/Binder.h"
#include "platform/qt/Theme.h"

namespace qtui {

namespace {

constexpr float TitlePoints = 14.0f;
constexpr float SmallestTitlePoints = 10.0f;
constexpr double ThumbRadius = 12.0;  // points

// A title that fits into `width` pixels: the usual size, smaller when it must be.
QFont fittingFont(const QString& text, double width, bool bold, double scale) {
    // Tries 14, 13, 12 and 11 points. 10 is returned below without measuring, so a very long title
    // can still be wider than `width`.
    for (float points = TitlePoints; points > SmallestTitlePoints; points -= 1.0f) {
        const QFont f = theme::font(points, bold, scale);
        if (QFontMetricsF(f).horizontalAdvance(text) <= width) return f;
    }
    return theme::font(SmallestTitlePoints, bold, scale);
}

// Dark text on a light colour, white on a dark one.
QColor textOn(const QColor& c) {
    // The weights follow the eye: green counts most, blue least. Pure yellow gives 0.93 and takes
    // dark text, pure red gives 0.21 and takes white.
    const double luminance = 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
    return luminance > 0.55 ? theme::text() : theme::onTint();
}

// A fully transparent fill or outline is skipped, which is how callers ask for only one of the
// two. The stroke is centred on the path, so half its width falls outside `r`; callers that want
// an outline inset the rectangle first.
void roundedRect(QPainter& p, const QRectF& r, double radius, const QColor& fill,
                 const QColor& outline, double outlineWidth) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    if (fill.alpha() > 0) p.fillPath(path, fill);
    if (outline.alpha() > 0 && outlineWidth > 0.0) {
        QPen pen(outline);
        pen.setWidthF(outlineWidth);
        p.strokePath(path, pen);
    }
}

// Every case centres vertically; anything but Center and Right is set to the left.
Qt::Alignment alignmentOf(ui::TextAlignment a) {
    switch (a) {
        case ui::TextAlignment::Center:
            return Qt::AlignCenter;
        case ui::TextAlignment::Right:
            return Qt::AlignRight | Qt::AlignVCenter;
        default:
            return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

}  // namespace

LabelWidget::LabelWidget(ui::Label& label, Binder& binder) : ViewWidget(label, binder) {}

void LabelWidget::paintEvent(QPaintEvent*) {
    auto* label = static_cast<ui::Label*>(view());
    if (label == nullptr) return;
    QPainter p(this);
    p.setTransform(QTransform::fromScale(scale(), scale()));
    paintBackground(p);
    // The background is painted in points, but the font is already made for the scale: with the
    // transform left on, the text would be scaled twice.
    p.resetTransform();
    const QFont font = theme::font(label->fontSize(), label->isBold(), scale());
    p.setFont(font);
    p.setPen(theme::qcolor(label->textColor()));
    const QString text = QString::fromStdString(label->text());
    const QRect r = rect();
    p.drawText(r, int(alignmentOf(label->textAlignment())),
               QFontMetrics(font).elidedText(text, Qt::ElideRight, r.width()));
}

ButtonWidget::ButtonWidget(ui::Button& button, Binder& binder) : ViewWidget(button, binder) {
    setCursor(Qt::PointingHandCursor);
}

// pressed_ is both what is drawn and what decides the click. Sliding off the button clears it and
// sliding back sets it again, so only the place where the touch ends matters, not the way there.
void ButtonWidget::pointer(Phase phase, QPointF position) {
    auto* button = static_cast<ui::Button*>(view());
    if (button == nullptr) return;
    const bool inside = rect().contains(position.toPoint());
    switch (phase) {
        case Phase::Began:
            pressed_ = true;
            break;
        case Phase::Moved:
            // Repaints only when the finger crosses the edge, not on every move.
            if (pressed_ != inside) pressed_ = inside, update();
            return;
        case Phase::Ended:
            if (pressed_ && inside) {
                // The state is reset and the repaint asked for before the action runs, and nothing
                // of the widget is touched after it, so the action is free to change the screen
                // the button is on.
                pressed_ = false;
                update();
                button->sendAction();
                return;
            }
            pressed_ = false;
            break;
        case Phase::Cancelled:
            pressed_ = false;
            break;
    }
    update();
}

void ButtonWidget::paintEvent(QPaintEvent*) {
    auto* button = static_cast<ui::Button*>(view());
    if (button == nullptr) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double n = scale();
    // Inset by half the outline's width, so that the whole stroke lies inside the widget: at scale
    // 2 the line is 2 pixels wide and the path runs 1 pixel in.
    const QRectF r = QRectF(rect()).adjusted(n / 2, n / 2, -n / 2, -n / 2);
    const double radius = std::max(double(button->cornerRadius()), 8.0) * n;
    QColor fill(0, 0, 0, 0), textColor = theme::tint(), outline(0, 0, 0, 0);
    // The order matters: a Custom button shows its own background even when it is prominent, and
    // prominence then only makes the title bold. A plain button without a background stays
    // unfilled, with a tinted title.
    if (button->buttonType() == ui::Button::Type::Custom) {
        fill = theme::qcolor(button->backgroundColor());
        outline = theme::hairline();
        textColor = textOn(fill);
    } else if (button->isProminent()) {
        fill = theme::tint();
        textColor = theme::onTint();
    } else if (button->backgroundColor().alpha > 0.0f) {
        fill = theme::qcolor(button->backgroundColor());
    }
    roundedRect(p, r, radius, fill, outline, n);
    // A translucent black over whatever is there, so the press shows on an unfilled button too.
    if (pressed_) roundedRect(p, r, radius, QColor(0, 0, 0, 40), QColor(0, 0, 0, 0), 0);
    const QString title = QString::fromStdString(button->title());
    if (title.isEmpty()) return;
    // Leaves 4 points free on either side of the title.
    p.setFont(fittingFont(title, r.width() - 8 * n, button->isProminent(), scale()));
    p.setPen(textColor);
    p.drawText(r, Qt::AlignCenter, title);
}

SegmentedWidget::SegmentedWidget(ui::SegmentedControl& control, Binder& binder)
    : ViewWidget(control, binder) {
    setCursor(Qt::PointingHandCursor);
}

int SegmentedWidget::segmentAt(QPointF position) const {
    auto* control = static_cast<ui::SegmentedControl*>(view());
    const int count = control != nullptr ? control->numberOfSegments() : 0;
    // Also keeps a count of zero away from the clamp below, whose upper bound would be under its
    // lower one.
    if (count == 0 || !rect().contains(position.toPoint())) return ui::SegmentedControl::kNoSegment;
    // With 3 segments over 300 pixels, x = 150 gives 150 * 3 / 300 = 1, the middle one.
    return std::clamp(int(position.x() * count / width()), 0, count - 1);
}

void SegmentedWidget::pointer(Phase phase, QPointF position) {
    auto* control = static_cast<ui::SegmentedControl*>(view());
    if (control == nullptr) return;
    const int at = segmentAt(position);
    switch (phase) {
        case Phase::Began:
            pressed_ = at;
            break;
        // The highlight stays on the segment where the touch began: a finger may leave it and come
        // back, and the choice is made when it lifts.
        case Phase::Moved:
            break;
        case Phase::Ended: {
            // Taken and cleared first, so that the widget's own state is settled before the action
            // runs.
            const int chosen = pressed_;
            pressed_ = ui::SegmentedControl::kNoSegment;
            update();
            // The test for kNoSegment is needed because a touch that begins and ends outside every
            // segment also has chosen equal to at.
            if (chosen != ui::SegmentedControl::kNoSegment && chosen == at &&
                chosen != control->selectedSegmentIndex()) {
                control->setSelectedSegmentIndex(chosen);
                control->sendAction();
            }
            return;
        }
        case Phase::Cancelled:
            pressed_ = ui::SegmentedControl::kNoSegment;
            break;
    }
    update();
}

void SegmentedWidget::paintEvent(QPaintEvent*) {
    auto* control = static_cast<ui::SegmentedControl*>(view());
    if (control == nullptr || control->numberOfSegments() == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double n = scale();
    const QRectF r = QRectF(rect()).adjusted(n / 2, n / 2, -n / 2, -n / 2);
    const double radius = 8.0 * n;
    QPainterPath outline;
    outline.addRoundedRect(r, radius, radius);
    p.fillPath(outline, theme::field());
    const int count = control->numberOfSegments();
    const double w = r.width() / count;
    // The segments are plain rectangles; the clip rounds the outer corners of the first and the
    // last.
    p.save();
    p.setClipPath(outline);
    for (int i = 0; i < count; ++i) {
        const QRectF segment(r.left() + i * w, r.top(), w, r.height());
        const bool selected = i == control->selectedSegmentIndex();
        if (selected)
            p.fillRect(segment, theme::tint());
        else if (i == pressed_)
            p.fillRect(segment, theme::pressed());
        // A divider belongs to the left edge of its segment and is left out on both sides of the
        // selected one. With segment 1 of 4 selected, only the line before segment 3 is drawn.
        if (i > 0 && !selected && i - 1 != control->selectedSegmentIndex()) {
            p.setPen(QPen(theme::hairline(), n));
            p.drawLine(QPointF(segment.left(), segment.top() + 8 * n),
                       QPointF(segment.left(), segment.bottom() - 8 * n));
        }
        const QString title = QString::fromStdString(control->titleForSegmentAtIndex(i));
        p.setFont(fittingFont(title, w - 6 * n, false, scale()));
        p.setPen(selected ? theme::onTint() : theme::tint());
        p.drawText(segment, Qt::AlignCenter, title);
    }
    // The clip must be gone before the outline is stroked, or the outer half of the line would be
    // cut away.
    p.restore();
    QPen pen(theme::tint());
    pen.setWidthF(n);
    p.strokePath(outline, pen);
}

SliderWidget::SliderWidget(ui::Slider& slider, Binder& binder) : ViewWidget(slider, binder) {
    setCursor(Qt::PointingHandCursor);
}

double SliderWidget::trackLeft() const {
    // In points: the thumb's radius and a 6-point margin, so the thumb is never cut off at the
    // ends.
    return ThumbRadius + 6.0;
}

double SliderWidget::trackRight() const {
    // A slider 200 points wide has its track from 18 to 182. One too narrow for a track gets
    // length zero, not a negative one. view() must not be null here; both callers have checked it.
    return std::max(trackLeft(), double(view()->bounds().width) - ThumbRadius - 6.0);
}

// Began already moves the thumb to the finger, and Ended applies the last position too. Cancelled
// only stops the drag: the value reached so far stays.
void SliderWidget::pointer(Phase phase, QPointF position) {
    auto* slider = static_cast<ui::Slider*>(view());
    if (slider == nullptr) return;
    if (phase == Phase::Began) dragging_ = true;
    if (!dragging_) return;
    if (phase == Phase::Ended || phase == Phase::Cancelled) dragging_ = false;
    if (phase == Phase::Cancelled) return;
    const double x = position.x() / scale();
    const double span = trackRight() - trackLeft();
    // In a 200-point slider, x = 100 gives (100 - 18) / 164 = 0.5. A finger beyond either end
    // holds the value at that end, and a track without length gives the minimum.
    const double t = span > 0.0 ? std::clamp((x - trackLeft()) / span, 0.0, 1.0) : 0.0;
    const float value = float(slider->minimumValue() +
                              t * (double(slider->maximumValue()) - slider->minimumValue()));
    // Moves that leave the value as it was, such as those past an end, do not fire the action.
    if (value == slider->value()) return;
    slider->setValue(value);
    slider->sendAction();
}

void SliderWidget::paintEvent(QPaintEvent*) {
    auto* slider = static_cast<ui::Slider*>(view());
    if (slider == nullptr) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(QTransform::fromScale(scale(), scale()));
    paintBackground(p);
    p.setRenderHint(QPainter::Antialiasing);
    const double mid = slider->bounds().height / 2.0;
    const double range = double(slider->maximumValue()) - slider->minimumValue();
    // An empty range puts the thumb at the left end instead of dividing by zero.
    const double t = range > 0.0 ? (double(slider->value()) - slider->minimumValue()) / range : 0.0;
    const double x = trackLeft() + t * (trackRight() - trackLeft());
    roundedRect(p, QRectF(trackLeft(), mid - 2, trackRight() - trackLeft(), 4), 2,
                theme::hairline(), QColor(0, 0, 0, 0), 0);
    // The tinted part covers the track up to the thumb's centre; the thumb, drawn last, hides
    // where it stops.
    roundedRect(p, QRectF(trackLeft(), mid - 2, x - trackLeft(), 4), 2, theme::tint(),
                QColor(0, 0, 0, 0), 0);
    p.setPen(QPen(theme::hairline(), 1.0));
    p.setBrush(theme::field());
    p.drawEllipse(QPointF(x, mid), ThumbRadius, ThumbRadius);
}

}  // namespace qtui
