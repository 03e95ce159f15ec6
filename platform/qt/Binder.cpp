/*
 * Mirrors a tree of ui views as Qt widgets, one for each bound view, and keeps the two in step.
 * bindTree makes the widgets and hooks each view; the hooks report to changed, which passes a
 * change to the widget or, when subviews come or go, has syncSubviews repair that branch. widgets_
 * maps views to widgets without owning them: top_ owns the window's widget, and Qt's parent links
 * own the rest. Screen transitions arrive through a static observer and become slides, counted in
 * animations_, and key commands are held back while the binder is animating.
 */
#include "platform/qt/Binder.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/qt/Controls.h"
#include "platform/qt/TextWidgets.h"
#include "platform/qt/ViewWidget.h"

namespace qtui {

// A scale under 0.25, or one that is not a number, becomes 1.0 and not 0.25.
Binder::Binder(ui::Window& window, double scale)
    : window_(window), scale_(scale >= 0.25 ? scale : 1.0) {
    // The tree is bound first, because top_ takes over the widget made for the window; the steps
    // after this need top_.
    bindTree(window_, nullptr);
    top_.reset(widgets_.at(&window_));
    top_->setWindowTitle(QStringLiteral("Kelvaro"));
    // Down to MinimumScale: below it the layout's smallest text (12 points) would be too small
    // to read.
    const gfx::Rect f = window_.frame();
    top_->setMinimumSize(int(std::ceil(f.width * MinimumScale)),
                         int(std::ceil(f.height * MinimumScale)));
    bindKeys();
    // The observer holds this binder, so the destructor must put the previous one back.
    previousObserver_ = ui::ViewController::setTransitionObserver(
        [this](ui::ViewController& screen, ui::ViewController::Transition t, bool animated) {
            transition(screen, t, animated);
        });
    followScreen();
}

void Binder::followScreen() {
    // Gives device pixels per point: a scale of 1.5 on a display with ratio 2 makes 3.
    window_.setScreenScale(scale_ * top_->devicePixelRatioF());
}

namespace {

// The window's key commands, for the keys that reach the top widget: those that the focused
// widget and its parents did not take (a text field keeps its typing, undo and Return, and
// passes Escape on). Space is no command: while it is held a drag pans.
class KeyCommands final : public QObject {
  public:
    KeyCommands(const ui::Window& window, Binder& binder, QObject* parent)
        : QObject(parent), window_(window), binder_(binder) {}

    // Returning true ends the event here; false lets the widget handle it as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A release that goes to another window never comes here.
        if (event->type() == QEvent::WindowDeactivate) binder_.setSpaceHeld(false);
        const bool press = event->type() == QEvent::KeyPress;
        if (!press && event->type() != QEvent::KeyRelease)
            return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            // Auto-repeat events are swallowed without effect, so only the real press and release
            // change the held state.
            if (!key->isAutoRepeat()) binder_.setSpaceHeld(press);
            return true;
        }
        if (!press) return false;
        const bool command = key->modifiers().testFlag(Qt::ControlModifier);
        std::string input;
        if (key->key() == Qt::Key_Escape) {
            input = ui::KeyCommand::Escape;
        } else if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            input = ui::KeyCommand::Return;
        } else if (command && key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z) {
            // Built from the key code, since with Ctrl held the event's text is usually a control
            // character. The letter is lower case and Shift is passed separately: Ctrl+Shift+Z
            // gives "z" with both flags set.
            input = std::string(1, char('a' + (key->key() - Qt::Key_A)));
        } else if (key->text().size() == 1 && key->text()[0].isPrint()) {
            // Keys without Ctrl use the typed text, so Shift and the keyboard layout count:
            // Shift+A gives "A".
            input = key->text().toStdString();
        } else {
            return false;
        }
        // Commands wait for no slide: a key pressed during one is not queued but left to Qt, so
        // that it can't change screens midway.
        if (binder_.isAnimating()) return false;
        return window_.pressKey(input, command, key->modifiers().testFlag(Qt::ShiftModifier));
    }

  private:
    const ui::Window& window_;
    Binder& binder_;
};

}  // namespace

void Binder::bindKeys() {
    // The filter is a child of the top widget and is deleted with it.
    top_->installEventFilter(new KeyCommands(window_, *this, top_.get()));
}

// The widgets go while the rest of the binder is still whole: animations ending with them report
// back to it.
Binder::~Binder() {
    // The observer goes first, so that no transition reaches a binder being taken apart. The views
    // must still be alive here, as their hooks are cleared through the map's keys.
    ui::ViewController::setTransitionObserver(std::move(previousObserver_));
    for (auto& [view, widget] : widgets_) {
        const_cast<ui::View*>(view)->setChangeHook({});
        widget->unbind();
    }
    widgets_.clear();
    top_.reset();
}

// Picks the largest scale at which the whole window fits and centres the rest. A 400 × 800 point
// window in 1000 × 1200 pixels gets min(2.5, 1.5) = 1.5, so it is 600 wide and its origin is (200,
// 0).
void Binder::fitTo(QSize size) {
    const gfx::Rect f = window_.frame();
    if (f.width <= 0.0f || f.height <= 0.0f || size.isEmpty()) return;
    const double scale = std::min(size.width() / double(f.width), size.height() / double(f.height));
    const QPoint origin(int(std::lround((size.width() - f.width * scale) / 2.0)),
                        int(std::lround((size.height() - f.height * scale) / 2.0)));
    // The same fit again costs nothing: no widget is laid out and the screen scale is not set
    // anew.
    if (scale == scale_ && origin == origin_) return;
    scale_ = scale;
    origin_ = origin;
    for (auto& [view, widget] : widgets_)
        if (widget != top_.get()) widget->viewChanged(ui::View::Change::Geometry);
    top_->update();
    followScreen();
}

QWidget& Binder::windowWidget() const {
    return *top_;
}

ViewWidget* Binder::widgetOf(const ui::View* view) const {
    auto it = widgets_.find(view);
    return it != widgets_.end() ? it->second : nullptr;
}

// The first match wins, and a cast also matches derived classes, so a class derived from one
// listed here must be tested before its base. The caller has to give the new widget an owner.
ViewWidget* Binder::make(ui::View& view) {
    if (auto* v = dynamic_cast<ui::Label*>(&view)) return new LabelWidget(*v, *this);
    if (auto* v = dynamic_cast<ui::Button*>(&view)) return new ButtonWidget(*v, *this);
    if (auto* v = dynamic_cast<ui::SegmentedControl*>(&view)) return new SegmentedWidget(*v, *this);
    if (auto* v = dynamic_cast<ui::Slider*>(&view)) return new SliderWidget(*v, *this);
    if (auto* v = dynamic_cast<ui::TextField*>(&view)) return new TextFieldWidget(*v, *this);
    if (auto* v = dynamic_cast<ui::TableView*>(&view)) return new TableWidget(*v, *this);
    return new ViewWidget(view, *this);
}

// parent is null only for the window itself, whose widget the constructor then hands to top_.
void Binder::bindTree(ui::View& view, QWidget* parent) {
    ViewWidget* widget = make(view);
    widgets_[&view] = widget;
    if (parent != nullptr) {
        widget->setParent(parent);
        widget->viewChanged(ui::View::Change::Geometry);
    }
    view.setChangeHook([this](ui::View& v, ui::View::Change c) { changed(v, c); });
    for (ui::View* sub : view.subviews()) bindTree(*sub, widget);
    // Visibility is set explicitly because Qt hides a widget when setParent is called on it.
    widget->setVisible(!view.isHidden());
}

// Cuts the links between a branch of views and its widgets but deletes nothing; syncSubviews
// deletes the branch's top widget, and Qt its children.
void Binder::unbindTree(ui::View& view) {
    auto it = widgets_.find(&view);
    if (it == widgets_.end()) return;
    ViewWidget* widget = it->second;
    widgets_.erase(it);
    view.setChangeHook({});
    widget->unbind();
    for (ui::View* sub : view.subviews()) unbindTree(*sub);
}

void Binder::changed(ui::View& view, ui::View::Change change) {
    ViewWidget* widget = widgetOf(&view);
    // A view that has no widget any more is ignored.
    if (widget == nullptr) return;
    if (change == ui::View::Change::Subviews) {
        syncSubviews(view);
        return;
    }
    widget->viewChanged(change);
}

// New subviews get widgets, views that left lose theirs (deleted later: the change may come
// from inside one of their own event handlers), and the stacking follows the subviews.
void Binder::syncSubviews(ui::View& view) {
    ViewWidget* parent = widgetOf(&view);
    // deleteLater leaves this list of children unchanged while the loop walks it; deleting at once
    // would break the iteration.
    for (QObject* child : parent->children()) {
        auto* widget = dynamic_cast<ViewWidget*>(child);
        // Skips children that are no view widgets and those already unbound, which may still await
        // deletion from an earlier change.
        if (widget == nullptr || widget->view() == nullptr) continue;
        ui::View* sub = widget->view();
        if (sub->superview() == &view) continue;
        unbindTree(*sub);
        widget->hide();
        widget->deleteLater();
    }
    for (ui::View* sub : view.subviews()) {
        ViewWidget* widget = widgetOf(sub);
        if (widget == nullptr) {
            bindTree(*sub, parent);
            widget = widgetOf(sub);
        } else if (widget->parentWidget() != parent) {
            // The view moved here from another parent that has not been synced yet, so its widget
            // moves along with its whole branch. Had the old parent been synced first, the widget
            // would be gone and bindTree would make a new one.
            widget->setParent(parent);
            widget->viewChanged(ui::View::Change::Geometry);
            widget->setVisible(!sub->isHidden());
        }
        // Raising each in turn puts the last subview on top: A, B, C end up stacked in that order.
        widget->raise();
    }
}

void Binder::transition(ui::ViewController& screen, ui::ViewController::Transition t,
                        bool animated) {
    ViewWidget* widget = widgetOf(screen.view());
    // Without a slide nothing needs doing here: the view changes themselves already update the
    // widgets.
    if (!animated || widget == nullptr || !top_->isVisible()) return;
    const int height = top_->height();
    if (t == ui::ViewController::Transition::Present) {
        // The widget already stands at its final place, so it starts one window height lower: at y
        // 0 in a window 900 high it runs from 900 to 0.
        slide(*widget, widget->y() + height, widget->y(), false);
        return;
    }
    // The screen's widget goes with its view; a picture of it slides away in its place.
    auto* ghost = new QLabel(top_.get());
    // The picture has to be taken now, while the screen's view still has its widget.
    ghost->setPixmap(widget->grab());
    ghost->setGeometry(widget->geometry());
    ghost->show();
    ghost->raise();
    slide(*ghost, ghost->y(), ghost->y() + height, true);
}

// Moves only vertically. The animation belongs to the top widget, so it can outlive the widget it
// moves.
void Binder::slide(QWidget& widget, int fromY, int toY, bool deleteAfter) {
    auto* animation = new QPropertyAnimation(&widget, "pos", top_.get());
    animation->setDuration(SlideMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(QPoint(widget.x(), fromY));
    animation->setEndValue(QPoint(widget.x(), toY));
    // However the animation ends (its widget may go first), it is deleted then.
    ++animations_;
    // Counts down on destruction and not on finished, which is not emitted when a slide is cut
    // short; otherwise the count could stay above zero and block keys and scripts.
    QObject::connect(animation, &QObject::destroyed, top_.get(), [this] { --animations_; });
    if (deleteAfter)
        QObject::connect(animation, &QPropertyAnimation::finished, &widget,
                         [&widget] { widget.deleteLater(); });
    widget.move(widget.x(), fromY);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace qtui
