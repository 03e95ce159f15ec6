/*
 * Mirrors a tree of views as numbered page elements and turns the page's input back into calls on
 * those views. Outward, bindTree hooks each view it numbers, and the hook leads to changed, which
 * resends just the part that differs. Drawing takes a detour: askDisplay gathers areas,
 * scheduleFrame asks for one animation frame and drawPending paints them. Inward, the input
 * methods look the number up with viewOf and do nothing when it is no longer bound. elements_ and
 * bound_ are two directions of one mapping, so an entry has to enter and leave both together.
 */
#include "platform/web/Binder.h"

#include <emscripten/html5.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Touch.h"
#include "platform/web/Bridge_p.h"
#include "platform/web/WebPainter.h"

namespace webui {

Binder::Binder(ui::Window& window) : window_(window) {
    kvweb_dom_init(window.frame().width, window.frame().height);
    bindTree(window_, 0);
    // There is one observer for all view controllers. The one this call returns is kept and put
    // back by the destructor, so binders whose lives overlap have to end in the reverse order of
    // their making.
    previousObserver_ = ui::ViewController::setTransitionObserver(
        [this](ui::ViewController& screen, ui::ViewController::Transition t, bool animated) {
            if (animated) transition(screen, t);
        });
}

Binder::~Binder() {
    ui::ViewController::setTransitionObserver(std::move(previousObserver_));
    for (auto& [view, element] : elements_) {
        // The hook captures this binder, and the views live on after it, so a hook left in place
        // would call into a destroyed object. The map's keys are const only for lookup, hence the
        // cast.
        const_cast<ui::View*>(view)->setChangeHook({});
        kvweb_el_remove(element);
    }
}

int Binder::elementOf(const ui::View* view) const {
    auto it = elements_.find(view);
    // Numbering starts at 1, so 0 can mean "no element" here and "no parent" for the window.
    return it != elements_.end() ? it->second : 0;
}

ui::View* Binder::viewOf(int element) const {
    auto it = bound_.find(element);
    return it != bound_.end() ? it->second.view : nullptr;
}

// The order of the tests matters: showContent reads a search bar through TextField, so SearchBar
// has to be tried before that wider type. A view that matches none of them is Plain, the one kind
// that can get a canvas.
Binder::Kind Binder::kindOf(ui::View& view) {
    if (dynamic_cast<ui::Label*>(&view) != nullptr) return Kind::Label;
    if (dynamic_cast<ui::Button*>(&view) != nullptr) return Kind::Button;
    if (dynamic_cast<ui::SegmentedControl*>(&view) != nullptr) return Kind::Segmented;
    if (dynamic_cast<ui::Slider*>(&view) != nullptr) return Kind::Slider;
    if (dynamic_cast<ui::SearchBar*>(&view) != nullptr) return Kind::SearchBar;
    if (dynamic_cast<ui::TextField*>(&view) != nullptr) return Kind::TextField;
    if (dynamic_cast<ui::TableView*>(&view) != nullptr) return Kind::Table;
    if (dynamic_cast<ui::Window*>(&view) != nullptr) return Kind::Root;
    return Kind::Plain;
}

// Numbers a view, shows its whole state, then does the same for its subviews, parent first because
// kvweb_el_create names the parent's element. For a window holding a box with a label in it and
// then a button, the numbers are 1 for the window, 2 for the box, 3 for the label and 4 for the
// button; the window's order becomes {2, 4} and the box's {3}.
void Binder::bindTree(ui::View& view, int parent) {
    // Numbers are not used again after an element is removed, so input that arrives late for a
    // removed view finds nothing instead of reaching another view.
    const int element = next_++;
    Bound& b = bound_[element];
    b.view = &view;
    b.kind = kindOf(view);
    b.parent = parent;
    elements_[&view] = element;
    kvweb_el_create(element, int(b.kind), parent);
    showGeometry(b, element);
    showLook(b, element);
    showContent(b, element);
    kvweb_el_hidden(element, view.isHidden() ? 1 : 0);
    view.setChangeHook([this](ui::View& v, ui::View::Change c) { changed(v, c); });
    askDisplay(b, element);
    for (ui::View* sub : view.subviews()) {
        bindTree(*sub, element);
        // Recording the order now lets the next syncSubviews compare against it and leave the
        // elements unmoved if nothing changed.
        bound_[element].order.push_back(elementOf(sub));
    }
}

void Binder::unbindTree(ui::View& view) {
    auto it = elements_.find(&view);
    if (it == elements_.end()) return;
    // The number is copied out first, as erasing the entry ends the iterator's life. The subviews'
    // elements are then removed before the parent's own.
    const int element = it->second;
    elements_.erase(it);
    view.setChangeHook({});
    for (ui::View* sub : view.subviews()) unbindTree(*sub);
    bound_.erase(element);
    kvweb_el_remove(element);
}

void Binder::changed(ui::View& view, ui::View::Change change) {
    const int element = elementOf(&view);
    auto it = bound_.find(element);
    // A view without an element yields 0, which is never a key of bound_, so its changes are
    // ignored.
    if (it == bound_.end()) return;
    Bound& b = it->second;
    switch (change) {
        case ui::View::Change::Geometry:
            showGeometry(b, element);
            break;
        case ui::View::Change::Hidden:
            kvweb_el_hidden(element, view.isHidden() ? 1 : 0);
            break;
        case ui::View::Change::Appearance:
            showLook(b, element);
            // The text colour, font size and alignment of a label travel with its content, so a
            // change of appearance has to send both.
            showContent(b, element);
            break;
        case ui::View::Change::Subviews:
            syncSubviews(view);
            break;
        case ui::View::Change::Display:
            askDisplay(b, element);
            break;
        case ui::View::Change::Content:
            showContent(b, element);
            break;
        case ui::View::Change::Focus:
            if (b.kind == Kind::TextField || b.kind == Kind::SearchBar)
                kvweb_focus(element, view.isFirstResponder() ? 1 : 0);
            break;
    }
}

// New subviews get elements, views that left lose theirs, and the stacking follows the
// subviews (elements are moved only when it changed: moving one drops its keyboard focus).
void Binder::syncSubviews(ui::View& view) {
    const int element = elementOf(&view);
    std::vector<ui::View*> gone;
    for (const auto& [e, b] : bound_)
        if (b.parent == element && b.view->superview() != &view) gone.push_back(b.view);
    // The views are collected first because unbindTree erases from bound_, which the loop above is
    // still walking.
    for (ui::View* v : gone) unbindTree(*v);
    std::vector<int> order;
    for (ui::View* sub : view.subviews()) {
        int child = elementOf(sub);
        if (child == 0) {
            bindTree(*sub, element);
            child = elementOf(sub);
        } else if (bound_[child].parent != element) {
            // A view moved here from another bound parent keeps its element and number. With its
            // parent updated, the former parent's own sync no longer counts it among the views
            // that left.
            bound_[child].parent = element;
            kvweb_el_raise(child, element);
        }
        order.push_back(child);
    }
    Bound& b = bound_[element];
    // Any difference moves all the children again, in subview order. A removal counts too: going
    // from {2, 3, 4} to {2, 4} raises 2 and then 4.
    if (order != b.order) {
        for (int child : order) kvweb_el_raise(child, element);
        b.order = std::move(order);
    }
}

void Binder::showGeometry(const Bound& b, int element) {
    const gfx::Rect f = b.view->frame();
    // The window's element sits at the page's origin whatever its frame says: a frame at (20, 10)
    // of 400 by 700 is sent as (0, 0, 400, 700).
    if (b.kind == Kind::Root)
        kvweb_el_frame(element, 0.0f, 0.0f, f.width, f.height);
    else
        kvweb_el_frame(element, f.x, f.y, f.width, f.height);
    const gfx::AffineTransform& t = b.view->transform();
    kvweb_el_transform(element, float(t.a), float(t.b), float(t.c), float(t.d), float(t.tx),
                       float(t.ty));
}

void Binder::showLook(const Bound& b, int element) {
    const ui::View& v = *b.view;
    kvweb_el_look(element, WebPainter::rgba(v.backgroundColor()), v.cornerRadius(), v.borderWidth(),
                  WebPainter::rgba(v.borderColor()));
    kvweb_el_title(element, v.toolTip().c_str());
}

namespace {

bridge::TextAlign alignmentOf(ui::TextAlignment a) {
    switch (a) {
        case ui::TextAlignment::Center:
            return bridge::TextAlign::Center;
        case ui::TextAlignment::Right:
            return bridge::TextAlign::Right;
        default:
            return bridge::TextAlign::Left;
    }
}

}  // namespace

void Binder::showContent(const Bound& b, int element) {
    switch (b.kind) {
        case Kind::Label: {
            const auto& l = static_cast<const ui::Label&>(*b.view);
            kvweb_label(element, l.text().c_str(), l.fontSize(), l.isBold() ? 1 : 0,
                        WebPainter::rgba(l.textColor()), int(alignmentOf(l.textAlignment())));
            break;
        }
        case Kind::Button: {
            const auto& button = static_cast<const ui::Button&>(*b.view);
            kvweb_button(element, button.title().c_str(),
                         button.buttonType() == ui::Button::Type::Custom ? 1 : 0,
                         button.isProminent() ? 1 : 0);
            break;
        }
        case Kind::Segmented: {
            const auto& s = static_cast<const ui::SegmentedControl&>(*b.view);
            std::string titles;
            // The titles go over as one string with a newline between neighbours, so "Day" and
            // "Week" become "Day\nWeek" and no segments give an empty string.
            for (int i = 0; i < s.numberOfSegments(); ++i)
                titles += (i > 0 ? "\n" : "") + s.titleForSegmentAtIndex(i);
            kvweb_segments(element, titles.c_str(), s.selectedSegmentIndex());
            break;
        }
        case Kind::Slider: {
            const auto& s = static_cast<const ui::Slider&>(*b.view);
            kvweb_slider(element, s.minimumValue(), s.maximumValue(), s.value());
            break;
        }
        case Kind::TextField:
        case Kind::SearchBar: {
            const auto& t = static_cast<const ui::TextField&>(*b.view);
            kvweb_field(element, t.text().c_str(), t.placeholder().c_str());
            break;
        }
        case Kind::Table: {
            const auto& t = static_cast<const ui::TableView&>(*b.view);
            // Each row its text and its line of detail, then its picture.
            std::string rows;
            const int count = t.numberOfRowsInSection(0);
            // A negative count would turn into a huge size in the cast, so it is raised to 0
            // first; the loops below then run no rounds.
            std::vector<std::string> pictures(std::size_t(std::max(count, 0)));
            for (int r = 0; r < count; ++r) {
                const ui::TableViewCell* cell = t.cellForRowAtIndexPath({0, r});
                // The separator is added before the null check so that a row without a cell still
                // takes up its place. With three rows and no cell for row 1, two separators stand
                // side by side and row 2 keeps its index.
                if (r > 0) rows += bridge::RowSeparator;
                if (cell == nullptr) continue;
                rows += cell->textLabel().text() + bridge::DetailSeparator +
                        cell->detailTextLabel().text();
                pictures[std::size_t(r)] = cell->imageData();
            }
            kvweb_table(element, rows.c_str(), count, t.rowHeight());
            // Pictures follow the list because each one refers to a row of it by index. Rows with
            // no picture data send nothing.
            for (int r = 0; r < count; ++r) {
                const std::string& png = pictures[std::size_t(r)];
                if (!png.empty())
                    kvweb_table_image(element, r, reinterpret_cast<const std::uint8_t*>(png.data()),
                                      int(png.size()));
            }
            break;
        }
        default:
            break;
    }
}

// A plain view that draws anything gets its <canvas> the first time it asks to be drawn (or is
// bound); the asked areas wait for the next animation frame, and the view's list is emptied
// at once so that it never grows into one box.
void Binder::askDisplay(Bound& b, int element) {
    ui::View& v = *b.view;
    if (b.kind == Kind::Plain && !b.canvas) {
        // The probe runs the view's drawRect over its full bounds and only counts the painter
        // calls. A view that draws nothing yet is probed again at its next request, so drawRect
        // may run without anything appearing on the page.
        CountingPainter probe;
        v.drawRect(v.bounds(), probe);
        if (probe.calls > 0) {
            kvweb_canvas_make(element);
            b.canvas = true;
            b.whole = true;
        }
    }
    if (b.canvas) {
        if (v.needsDisplayWhole()) b.whole = true;
        // Once the whole view is due, single areas add nothing and are not stored.
        if (!b.whole)
            for (const gfx::Rect& r : v.needsDisplayAreas()) b.areas.push_back(r);
        if (b.whole || !b.areas.empty()) scheduleFrame();
    }
    v.clearNeedsDisplay();
}

namespace {

EM_BOOL onFrame(double, void* binder) {
    static_cast<Binder*>(binder)->drawPending();
    return EM_FALSE;
}

}  // namespace

void Binder::scheduleFrame() {
    // Many requests between two frames share one callback. drawPending clears the flag, after
    // which a new frame can be asked for.
    if (frameAsked_) return;
    frameAsked_ = true;
    emscripten_request_animation_frame(onFrame, this);
}

void Binder::redrawAll() {
    for (auto& [element, b] : bound_)
        if (b.canvas) b.whole = true;
    scheduleFrame();
}

void Binder::redraw(int element) {
    auto it = bound_.find(element);
    if (it == bound_.end() || !it->second.canvas) return;
    it->second.whole = true;
    scheduleFrame();
}

// Each area widened to whole points and cut to the view's bounds, as the Qt backend does.
void Binder::drawPending() {
    // Cleared before any drawing, so that a request made from within a drawRect gets a frame of
    // its own.
    frameAsked_ = false;
    for (auto& [element, b] : bound_) {
        if (!b.canvas || (!b.whole && b.areas.empty())) continue;
        const gfx::Rect bounds = b.view->bounds();
        std::vector<gfx::Rect> areas;
        if (b.whole)
            areas.push_back(bounds);
        else
            areas.swap(b.areas);
        // The view's pending state is reset before drawRect runs; resetting it afterwards would
        // lose what the view asks for while it is being drawn.
        b.whole = false;
        b.areas.clear();
        WebPainter painter(element, scratch_);
        for (const gfx::Rect& a : areas) {
            // In a view of 100 by 40, an area at (10.4, -3) of 5.2 by 8 becomes x from 10 to 16
            // and y from 0 to 5, so 6 by 5 points are drawn. An area wholly outside the bounds
            // ends up with no width or height and is skipped.
            const float x0 = std::max(0.0f, std::floor(a.x));
            const float y0 = std::max(0.0f, std::floor(a.y));
            const float x1 = std::min(bounds.width, std::ceil(a.x + a.width));
            const float y1 = std::min(bounds.height, std::ceil(a.y + a.height));
            if (x1 <= x0 || y1 <= y0) continue;
            const gfx::Rect r{x0, y0, x1 - x0, y1 - y0};
            kvweb_canvas_begin(element, r.x, r.y, r.width, r.height);
            b.view->drawRect(r, painter);
            kvweb_canvas_end(element);
        }
    }
}

void Binder::transition(ui::ViewController& screen, ui::ViewController::Transition t) {
    // The screen's view must already be bound when the observer hears of the transition, otherwise
    // its element is 0 and nothing slides. Transitions other than Present get no animation here.
    const int element = elementOf(screen.view());
    if (element != 0 && t == ui::ViewController::Transition::Present) kvweb_el_slide_in(element);
}

// The element number has already picked the view, so the touch goes straight to it with no hit
// test. A phase outside the named ones ends as a cancel.
void Binder::pointer(int element, bridge::PointerPhase phase, float x, float y) {
    ui::View* v = viewOf(element);
    if (v == nullptr) return;
    // One finger, the touch set of every phase; the event carries nothing more.
    const ui::TouchSet t{ui::Touch(gfx::Point{x, y})};
    const ui::Event e;
    switch (phase) {
        case bridge::PointerPhase::Began:
            v->touchesBegan_withEvent(t, &e);
            break;
        case bridge::PointerPhase::Moved:
            v->touchesMoved_withEvent(t, &e);
            break;
        case bridge::PointerPhase::Ended:
            v->touchesEnded_withEvent(t, &e);
            break;
        default:
            v->touchesCancelled_withEvent(t, &e);
            break;
    }
}

void Binder::tap(int element) {
    // The cast gives null both for an unknown element and for a view of another type, so a stray
    // number does nothing. The other control handlers rely on the same.
    if (auto* b = dynamic_cast<ui::Button*>(viewOf(element))) b->sendAction();
}

void Binder::segment(int element, int index) {
    if (auto* s = dynamic_cast<ui::SegmentedControl*>(viewOf(element))) {
        s->setSelectedSegmentIndex(index);
        s->sendAction();
        // The control shows what the action left selected.
        if (viewOf(element) == s) changed(*s, ui::View::Change::Content);
    }
}

void Binder::slider(int element, float value) {
    if (auto* s = dynamic_cast<ui::Slider*>(viewOf(element))) {
        // The value is set before the action is sent, so that the action reads the new one.
        s->setValue(value);
        s->sendAction();
    }
}

void Binder::text(int element, const char* utf8) {
    // Typing only updates the text; the field's action waits for returnKey.
    if (auto* t = dynamic_cast<ui::TextField*>(viewOf(element))) t->setText(utf8);
}

void Binder::returnKey(int element) {
    if (auto* t = dynamic_cast<ui::TextField*>(viewOf(element))) t->sendAction();
}

void Binder::focus(int element, bool focused) {
    auto* t = dynamic_cast<ui::TextField*>(viewOf(element));
    if (t == nullptr) return;
    if (focused)
        t->becomeFirstResponder();
    else if (t->isFirstResponder())
        t->resignFirstResponder();
}

void Binder::magnify(int element, float factor, float x, float y) {
    ui::View* v = viewOf(element);
    // A scale factor has to be a finite number above zero: 1.25 and 0.8 pass, while 0, -1 and NaN
    // are dropped before they reach the view.
    if (v == nullptr || !std::isfinite(factor) || factor <= 0.0f) return;
    v->magnifyBy_atPoint(factor, gfx::Point{x, y});
}

void Binder::pan(int element, float dx, float dy) {
    ui::View* v = viewOf(element);
    if (v == nullptr || !std::isfinite(dx) || !std::isfinite(dy)) return;
    v->panBy(gfx::Point{dx, dy});
}

void Binder::fingers(int element, int count) {
    if (ui::View* v = viewOf(element)) v->tappedWithFingers(count);
}

bool Binder::key(const char* input, bool command, bool shift) {
    // A null input counts as a key not taken, and the window is not asked.
    return input != nullptr && window_.pressKey(input, command, shift);
}

void Binder::row(int element, int index) {
    if (auto* t = dynamic_cast<ui::TableView*>(viewOf(element)))
        t->userDidSelectRowAtIndexPath({0, index});
}

}  // namespace webui
