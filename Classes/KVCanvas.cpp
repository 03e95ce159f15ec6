#include "Classes/KVCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "Classes/KVCanvasDisplay.h"
#include "Classes/render/RenderWorkers.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/SegmentedControl.h"

KVCanvas::KVCanvas(const gfx::Rect& frame) : ui::View(frame) {
    setup();
}

// The registration ends first, so that no notification reaches a canvas being torn down. The
// members then go in reverse order of declaration: the renderer (it holds nothing), then the
// display view, leaving this view while the display bitmap it points at is still alive; then
// the sync agent, cancelling its request; then the history and, last of the members, the
// bitmaps; the base view after them.
KVCanvas::~KVCanvas() {
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    dropUnreadHistory();
}

void KVCanvas::setup() {
    on_stroke = false;
    pen_properties = PenProperties();
    stroke_bitmap.reset();
    display_bitmap.reset();
    prev_bitmap.reset();
    width = 320;
    height = 480;
    renderer_ = StrokeRenderer(width, height);
    display = std::make_unique<KVCanvasDisplay>(gfx::Rect{0.0f, 0.0f, float(width), float(height)});
    display->display_bitmap = nullptr;
    display->refined = &refined_view;
    insertSubview_atIndex(display.get(), 0);
    clear_canvas();
    // Empty until the painter is asked: a shared default would make every newcomer one name.
    user_nickname.clear();
    canvas_id.clear();
    user_id.clear();
    InitServerTime = kInitServerTime;
    zoom_scale = 1.0f;
    shift_y = 0.0f;
    shift_x = 0.0f;
    // Before any touch the zoom slider zooms about the picture's centre, not its corner.
    last_x = width / 2;
    last_y = height / 2;
    // Room for the points of any stroke a finger makes (minutes of drags), so that drags do
    // not allocate; press empties the arrays and keeps the room.
    x_array.reserve(kStrokePointsReserved);
    y_array.reserve(kStrokePointsReserved);
    // Strokes not returned yet are never saved in a checkpoint: their keys change on return.
    updater_ = std::make_unique<LayerUpdater>(renderer_, StrokeKey(InitServerTime, INT64_MIN));
    updater_->useWorkers(&RenderWorkers::shared());
}

void KVCanvas::clear_canvas() {
    dropUnreadHistory();
    strokes_history.clear();
    layer_index = 0;
    allocateBitmaps();
    renderer_.fillBackgrounds(layerBitmaps());
    renderer_.fillBackground(prev_bitmap.get(), layer_index);
    if (updater_) updater_->forget();
    if (display) {
        display->setNeedsDisplay();
        refineAfterRest();
    }
    sync_agent.canvas = this;
    // Only this canvas's own agent's replies; a repeated clear_canvas keeps one registration.
    foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter();
    center.removeObserver(this);
    center.addObserver_selector_name_object(
        this, [this](const foundation::Notification& n) { get_response(&n); }, KVServerResponseGot,
        sync_agent.delegate.get());
}

// The six bitmaps at the renderer's size, the stroke bitmap transparent, the display white
// (until the layers are composed into it) and the others as they come; the old ones go first,
// so that a change of scale never holds both sets at once. The overlay of strokes in progress,
// laid out as the old display, goes with them.
void KVCanvas::allocateBitmaps() {
    stroke_bitmap.reset();
    display_bitmap.reset();
    prev_bitmap.reset();
    for (gfx::PixelArray& layer : layer_bitmap) layer.reset();
    const std::size_t n = renderer_.pixelCount();
    for (gfx::PixelArray& layer : layer_bitmap) layer = gfx::allocatePixels(n);
    stroke_bitmap = gfx::allocatePixels(n);
    display_bitmap = gfx::allocatePixels(n);
    prev_bitmap = gfx::allocatePixels(n);
    gfx::fillPixels(stroke_bitmap.get(), n, gfx::kTransparent);
    gfx::fillPixels(display_bitmap.get(), n, gfx::kOpaqueWhite);
    preview_overlay.layersResized();
    if (display) {
        display->display_bitmap = display_bitmap.get();
        display->width = renderer_.width();
        display->scale = backingScale();
    }
}

int KVCanvas::backingScaleFor(double pixelsPerPoint) {
    // A ratio a rounding step above a whole number (1.0000001 from 3 × 0.33333334) is that
    // number.
    const double s = std::ceil(pixelsPerPoint - 1e-6);
    return s >= 4.0 ? 4 : s <= 1.0 || !(s == s) ? 1 : int(s);
}

void KVCanvas::setBackingScale(int s) {
    s = std::clamp(s, 1, 4);
    if (s == backingScale()) return;
    readSavedHistory();
    renderer_ = StrokeRenderer(width, height, float(s));
    // The old checkpoints go before the new bitmaps come.
    updater_.reset();
    allocateBitmaps();
    updater_ = std::make_unique<LayerUpdater>(renderer_, StrokeKey(InitServerTime, INT64_MIN));
    updater_->useWorkers(&RenderWorkers::shared());
    // Layers that wait for showHistory are left to it, restored or not.
    const bool waiting = !layers_show_history_;
    const bool restorable = layers_store_ != nullptr && !on_stroke;
    const std::string fingerprint =
        restorable ? fingerprintIfLayersSaved(*layers_store_) : std::string();
    const bool restored = restorable && restoreLayers(*layers_store_, fingerprint);
    if (waiting) return;
    if (restored) {
        // The store holds this history beside the layers just taken from it.
        saved_fingerprint_ = fingerprint;
        saved_store_ = layers_store_;
        showHistory();
    } else {
        redrawStrokes(layerBitmaps());
    }
    // The stroke being drawn is on its layer again, as its replay at the new scale.
    if (on_stroke) {
        updater_->setPaintedLayer(int(layer_index));
        paintStrokeSoFarIn(renderer_.bounds());
        composeAllLayers_to_inRect(layers(), display_bitmap.get(), renderer_.bounds());
    }
}

void KVCanvas::setLayerIndex(std::uint32_t index) {
    if (index >= layer_bitmap.size()) return;
    layer_index = index;
    const std::size_t n = renderer_.pixelCount();
    gfx::fillPixels(stroke_bitmap.get(), n, gfx::kTransparent);
    gfx::copyPixels(prev_bitmap.get(), layer_bitmap[index].get(), n);
    setInfoLabel();
}

gfx::Pixel* KVCanvas::currentLayer() {
    return layer_bitmap[std::min<std::size_t>(layer_index, layer_bitmap.size() - 1)].get();
}

int KVCanvas::drawMode() const {
    return draw_mode_button != nullptr ? draw_mode_button->selectedSegmentIndex() : 0;
}

void KVCanvas::touchPressedAtX_y(std::int32_t x, std::int32_t y) {
    const int mode = drawMode();
    if (mode == 1) {
        spuitAtX_y(x, y);
    } else if (mode == 2) {
        last_x = x;
        last_y = y;
    } else {
        penPress(x, y);
    }
}

void KVCanvas::touchDraggedAtX_y(std::int32_t x, std::int32_t y) {
    const int mode = drawMode();
    if (mode == 1) {
        spuitAtX_y(x, y);
    } else if (mode == 2) {
        zoomDrag(x, y);
    } else {
        penDrag(x, y);
    }
}

void KVCanvas::touchReleasedAtX_y(std::int32_t, std::int32_t) {
    setInfoLabel();
    const int mode = drawMode();
    if (mode == 1) {
        spuitEnded();
    } else if (mode == 2) {
        zoomRelease();
    } else {
        penRelease();
    }
}

void KVCanvas::penPress(std::int32_t x, std::int32_t y) {
    const std::int32_t cx = gfx::truncToInt(transx(float(x)));
    const std::int32_t cy = gfx::truncToInt(transy(float(y)));
    last_x = cx;
    last_y = cy;
    on_stroke = true;
    x_array.clear();
    y_array.clear();
    x_array.push_back(cx);
    y_array.push_back(cy);
    KVStroke begun;
    begun.user_name = userID();
    begun.client_time = std::int64_t(foundation::Clock::current().secondsSince1970() * 1000.0);
    begun.pen_properties = pen_properties;
    begun.layer = std::int32_t(layer_index);
    begun.points_x = x_array;
    begun.points_y = y_array;
    sync_agent.previewBegan(begun);
}

void KVCanvas::penDrag(std::int32_t x, std::int32_t y) {
    // A drag whose press came in another mode has no stroke to continue.
    if (!on_stroke) return;
    const std::int32_t cx = gfx::truncToInt(transx(float(x)));
    const std::int32_t cy = gfx::truncToInt(transy(float(y)));
    x_array.push_back(cx);
    y_array.push_back(cy);
    sync_agent.previewMoved(cx, cy);
    paintSegmentTo(cx, cy);
}

// The new piece of the stroke shown over the layer at once, as its replay will draw it: the
// piece's rectangle of the layer is restored from before the stroke, then the whole stroke so
// far is drawn inside it, so that its segments meet as one shape with no darker overlaps.
void KVCanvas::paintSegmentTo(std::int32_t cx, std::int32_t cy) {
    const std::int64_t m = pen_properties.width / 2 + 1;
    const std::int64_t left = std::int64_t(std::min(cx, last_x)) - m;
    const std::int64_t top = std::int64_t(std::min(cy, last_y)) - m;
    const std::int64_t right = std::int64_t(std::max(cx, last_x)) + m;
    const std::int64_t bottom = std::int64_t(std::max(cy, last_y)) + m;
    const gfx::Rect r{float(left), float(top), float(right - left + 1), float(bottom - top + 1)};
    showScaledLayers();
    paintStrokeSoFarIn(r);
    composeAllLayers_to_inRect(layers(), display_bitmap.get(), r);
    display->setNeedsDisplayInRect(r);
    last_x = cx;
    last_y = cy;
}

void KVCanvas::penRelease() {
    // A release whose press came in another mode finishes no stroke.
    if (!on_stroke) return;
    // A tap is a dot of the pen's width, as its one point is drawn from the history.
    if (x_array.size() == 1) paintSegmentTo(last_x, last_y);
    KVStroke stroke;
    stroke.user_name = userID();
    stroke.client_time = std::int64_t(foundation::Clock::current().secondsSince1970() * 1000.0);
    stroke.pen_properties = pen_properties;
    stroke.points_x = x_array;
    stroke.points_y = y_array;
    stroke.layer = std::int32_t(layer_index);
    strokes_history[StrokeKey(InitServerTime, stroke.client_time)] = stroke;
    on_stroke = false;
    redo_strokes_.clear();
    sync_agent.previewEnded();
    get_response(nullptr);
    sync_agent.append_stroke(stroke);
    // The layer already holds the stroke as its replay draws it.
    gfx::copyPixels(prev_bitmap.get(), currentLayer(), renderer_.pixelCount());
    refineAfterRest();
    // The first stroke may have made the canvas id.
    setInfoLabel();
}

void KVCanvas::zoomDrag(std::int32_t x, std::int32_t y) {
    shift_x += float(std::int64_t(x) - last_x);
    shift_y += float(std::int64_t(y) - last_y);
    last_x = x;
    last_y = y;
    applyZoomScaleAndShiftXY();
}

void KVCanvas::zoomRelease() {
    last_x = gfx::truncToInt(transx(float(last_x)));
    last_y = gfx::truncToInt(transy(float(last_y)));
}
