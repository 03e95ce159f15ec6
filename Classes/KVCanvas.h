// The canvas engine: the 320 × 480 picture of three layers, the pen, touch capture, painting
// and composition, the strokes history, the identifiers and the view transform. It owns its
// six bitmaps, its history, its sync agent and its display view; the five controls laid over
// it belong to the interface layout, which connects them after construction.
// User-interface thread only. Implementation split by concern: KVCanvas.cpp (set-up, layers,
// touches), KVCanvasDrawing.cpp (strokes and composition), KVCanvasHistory.cpp (history and
// server results), KVCanvasIdentity.cpp (identifiers), KVCanvasLive.cpp (the change stream
// and the strokes in progress of others),
// KVCanvasSpuit.cpp (eyedropper), KVCanvasView.cpp (view transform and status line),
// KVCanvasRefine.cpp (the refined view of a deep zoom).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Classes/KVPreviewOverlay.h"
#include "Classes/KVRefinedView.h"
#include "Classes/KVStroke.h"
#include "Classes/PenProperties.h"
#include "Classes/StrokeSyncAgent.h"
#include "Classes/render/LayerUpdater.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/View.h"

class KVCanvasDisplay;

namespace foundation {
struct ClientIdentity;
struct Notification;
class UserDefaults;
}  // namespace foundation

namespace gfx {
struct Image;
}  // namespace gfx

namespace ui {
class Label;
class SearchBar;
class SegmentedControl;
class Slider;
}  // namespace ui

class KVCanvas : public ui::View {
  public:
    // initWithCoder: the base view with the layout's frame, then setup.
    explicit KVCanvas(const gfx::Rect& frame = {0.0f, 0.0f, 320.0f, 480.0f});
    ~KVCanvas() override;

    // The canvas in points; every coordinate of touches, strokes and the history is in points.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Pen mode: the last stroke point, canvas coordinates. Zoom mode: the last touch, view
    // coordinates, turned into canvas coordinates on release (the zoom pivot).
    std::int32_t last_x = 0;
    std::int32_t last_y = 0;
    bool on_stroke = false;
    PenProperties pen_properties;
    std::uint32_t layer_index = 0;
    // width × height points each at the backing scale (s² times as many pixels), allocated by
    // clear_canvas.
    // What drawLineFromX_y_toX_y draws, pen colour; transparent otherwise, since the stroke
    // being drawn is painted straight onto its layer as the replay of its points so far.
    gfx::PixelArray stroke_bitmap;
    gfx::PixelArray display_bitmap;  // the composed picture
    gfx::PixelArray prev_bitmap;     // the current layer as it was before the stroke
    std::array<gfx::PixelArray, 3> layer_bitmap;
    std::vector<std::int32_t> x_array;  // points of the stroke being captured, canvas coords
    std::vector<std::int32_t> y_array;
    std::int64_t InitServerTime = 0;
    StrokesHistory strokes_history;
    std::string user_nickname;
    std::string canvas_id;
    std::string user_id;
    // The profile's secret, sent with every request so that only this profile may write under
    // its user ids; made once and kept with the state. Never logged or shown.
    std::string client_secret;
    StrokeSyncAgent sync_agent;
    // Controls of the interface layout: not owned, connected after construction.
    ui::SegmentedControl* draw_mode_button = nullptr;  // selected index: 0 pen, 1 spuit, 2 zoom
    ui::View* spuit_view = nullptr;
    ui::Label* info_label = nullptr;
    ui::SearchBar* search_bar = nullptr;
    float zoom_scale = 1.0f;
    float shift_x = 0.0f;
    float shift_y = 0.0f;
    ui::Slider* zoom_slider = nullptr;
    // What the display shows in place of the scaled layers once a deep zoom rests; declared
    // before the display, which reads it, so that it outlives the display.
    KVRefinedView refined_view;
    // Other painters' strokes in progress, which the display draws over the picture; declared
    // before the display for the same reason.
    KVPreviewOverlay preview_overlay;
    std::unique_ptr<KVCanvasDisplay> display;

    // Set-up and layers.
    void setup();
    // Empties the history and allocates and fills the six bitmaps. Throws std::bad_alloc when
    // they cannot be had: a canvas without its bitmaps cannot exist.
    void clear_canvas();
    // 0 to 2; a larger index is refused and changes nothing.
    void setLayerIndex(std::uint32_t index);

    // The backing scale: pixels a point of the six bitmaps, 1 to 4 (1 at first). The backing
    // scale for a screen of `pixelsPerPoint` screen pixels a canvas point is the smallest whole
    // number at or above it, kept within 1 to 4.
    static int backingScaleFor(double pixelsPerPoint);
    int backingScale() const { return int(renderer_.scale()); }
    // Draws the bitmaps again at scale s (taken within 1 to 4): the saved layers of the store
    // last loaded or saved when they show this history at s, else a redraw (layers that wait
    // for showHistory keep waiting). The history, the pen, the view transform and a stroke
    // being drawn stay as they are.
    void setBackingScale(int s);

    // Touches, in the canvas view's coordinates; dispatched on the draw mode.
    void touchPressedAtX_y(std::int32_t x, std::int32_t y);
    void touchDraggedAtX_y(std::int32_t x, std::int32_t y);
    void touchReleasedAtX_y(std::int32_t x, std::int32_t y);

    // Painting and composition, drawn by the canvas's renderer. A bitmap here is width × height
    // pixels of this canvas's layout; rectangles are in canvas coordinates and are cut to the
    // canvas.
    void drawLineFromX_y_toX_y(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1);
    void drawStroke_with(gfx::Pixel* bitmap, const KVStroke& stroke);
    void composeBitmap_with_alpha_to_inRect(const gfx::Pixel* src, const gfx::Pixel* stroke,
                                            float alpha, gfx::Pixel* dst, const gfx::Rect& r);
    void applyWithStrokeBitmap_to_alpha(gfx::Pixel* p, gfx::Pixel* q, float alpha);
    void composeAllLayers_to_inRect(const std::array<const gfx::Pixel*, 3>& layers, gfx::Pixel* dst,
                                    const gfx::Rect& r);
    // The image of r cut to the bitmap, read in place; valid until the bitmap changes.
    gfx::Image clipImageOfBitmap_inRect(const gfx::Pixel* bitmap, const gfx::Rect& r) const;
    std::array<const gfx::Pixel*, 3> layers() const;
    // Inside r, the current layer becomes its state before the stroke with the points captured
    // so far drawn over it as one stroke of the pen, exactly as the stroke's replay draws them.
    void paintStrokeSoFarIn(const gfx::Rect& r);

    // The strokes history. redrawStrokes rebuilds the given three layers (this canvas's own)
    // from the history in key order, in bands on every core, and recomposes the display;
    // undoOneStroke deletes the user's own stroke with the greatest key and keeps it for redo;
    // redoOneStroke paints the last one undone again, appended as a new stroke under a new key
    // (the deleted key stays deleted); get_response merges what the server returned, or
    // reloads the whole canvas when the server asked for it.
    void redrawStrokes(const std::array<gfx::Pixel*, 3>& layers);
    void undoOneStroke(ui::Object* sender);
    void redoOneStroke(ui::Object* sender);
    // The strokes redo would paint again, the next one last. A stroke painted empties it, and
    // so does another canvas: what was undone there is not redone here.
    const std::vector<KVStroke>& redoStrokes() const { return redo_strokes_; }
    // While a canvas opens: its picture (any size, drawn to the whole canvas, each pixel its
    // nearest picture pixel, copied) in the display in place of the layers, until the layers
    // are shown again (showLayersAgain, or the open's switch). The history and the layers stay
    // as they are, and go on changing underneath.
    void showPicture(const gfx::Image& picture);
    void showLayersAgain();
    void get_response(const foundation::Notification* notification);
    std::array<gfx::Pixel*, 3> layerBitmaps();

    // Identifiers, composed when needed and empty: nickname, "@" and 17 digits, random for the
    // user id, the GMT time for the canvas id.
    std::string userID();
    std::string canvasID();
    // The id a canvas of that nickname made now would have; nothing is kept.
    static std::string newCanvasID(const std::string& nickname);
    // The server refused `taken` as another's: a fresh user id of the same nickname for it,
    // which is the one in use from now on when `taken` was.
    std::string replaceTakenUserID(const std::string& taken);
    // A new nickname gives a new user id; the canvas id stays.
    void setNickname(std::string nickname);
    // Opens that canvas ("" composes a new id) in the background: its strokes are fetched under
    // a user id made for it, and once the reply is whole the canvas switches to it in one step
    // (identifiers, history, one redraw, its stream from where the fetch ends). Until then, and
    // when the fetch is cancelled (sync_agent.cancelFetch) or fails, the canvas stays as it
    // was; but a new canvas opens empty without the server, and is reloaded once it answers. A
    // second open, a search or a reload replaces it. `done` hears whether it opened.
    void setCanvasID(std::string canvasID, std::function<void(bool opened)> done = {});

    // The saved state: nickname, search text, canvas id, strokes history, command queue. The
    // store defaults to the profile's standard one. A saved stroke that the server had not
    // returned yet (server_time 0) comes back under (InitServerTime, client_time), where the
    // pen release filed it, so that its return replaces it instead of doubling it.
    void saveDefaults();
    void loadDefaults();
    void saveDefaults(foundation::UserDefaults& store);
    void loadDefaults(foundation::UserDefaults& store);
    // The launch's load: when the store's saved layers are the picture of its saved history
    // (as the fingerprint saved with both says), the layers are put in place and everything but
    // the history is loaded; the history is read at the run loop's turn after the display's
    // next draw (the first frame), or before that by whatever needs it first (a merge, an
    // undo, a save, an export, a change of scale). Strokes painted meanwhile are kept over it.
    // Otherwise loadDefaults.
    void loadDefaultsHistoryLater(foundation::UserDefaults& store);
    // Reads the history that loadDefaultsHistoryLater left for later; nothing when none waits.
    void readSavedHistory();
    // The strokes of the history, counting those saved and not read yet.
    std::size_t strokeCount() const;
    // The app's last step once the state is written: the history is moved where nothing frees
    // it, so that the process ends without a free per stroke (the memory stays reachable from
    // a static pointer, which the leak checker counts as in use). Empties the history.
    void keepHistoryToProcessEnd();
    // Empties the history and files each stroke text as the saved history is filed.
    void restoreStrokes(const std::vector<std::string>& texts);
    // Shows the history at launch: the saved layers when the load found them showing exactly
    // the history loaded, else a redraw.
    void showHistory();
    // 32 hexadecimal digits that change with anything drawn from the history.
    std::string historyFingerprint() const;
    // From now on the queue and the identifiers are written to `store` as they change (null:
    // no longer); the store must outlive the canvas or be detached first. The app attaches the
    // profile's store at launch. A load from a store whose last run did not end in order
    // reconciles the history with the queue and asks for a reload of the canvas.
    void writeThroughTo(foundation::UserDefaults* store);
    // Who this canvas's requests speak for: its user id and the profile's secret (made on
    // first use).
    foundation::ClientIdentity clientIdentity();

    // Live updates: from now on the canvas in use is watched through its change stream, which
    // opens at once (resuming where the saved history ends) and follows every change of canvas.
    // Its events are merged by get_response like reply lines.
    void startWatching();
    // Whether the stream is connected and how many painters it says watch the canvas.
    StrokeSyncAgent::LiveState liveState() const { return sync_agent.liveState(); }
    // Other painters' strokes in progress, as the stream's previews bring them: drawn over the
    // layers, each replaced by its finished stroke when that is merged (see mergeReturnedStrokes)
    // and gone when its previews stop. The canvas's own stroke goes out as previews while drawn.
    void showPreview(const protocol::Preview& preview);
    void expirePreviews();
    // The pixel shown at the canvas point (x, y), the overlay's where it covers the point; for
    // scripted runs. White outside the canvas.
    gfx::Pixel shownPixelAt(std::int32_t x, std::int32_t y) const;

    // Eyedropper: picks the colour under a touch, and ends the pick.
    void spuitAtX_y(std::int32_t x, std::int32_t y);
    void spuitEnded();

    // View transform: view to canvas coordinates, and the transform of the display view.
    float transx(float vx) const;
    float transy(float vy) const;
    // Scale s about the canvas point (px, py), which stays at the view point (px, py).
    void updateZoomScale_atPivotX_y(float s, float px, float py);
    void applyZoomScaleAndShiftXY();
    // Zooms about the last touch point (the pivot).
    void setZoomScale(float s);
    // The zoom slider is logarithmic: value 40·ln(zoom_scale).
    void setProgressZoomSlider();
    void changedProgressZoomSlider(ui::Object* sender);
    // Action of draw_mode_button: the zoom slider shows in zoom mode only.
    void setDrawMode(ui::Object* sender);
    // The status line: the layer and the canvas's name (KelvaroViewController::statusText), the
    // whole canvas id as its tooltip.
    void setInfoLabel();

    // Deep zoom. The canvas rectangle (points) that the canvas view shows, cut to the canvas
    // (empty when none of it shows).
    gfx::Rect visibleRect() const;
    // When the view is zoomed beyond the backing scale, draws the visible rectangle again at
    // the screen's resolution (zoom times backing scale) from the history and shows it;
    // returns whether a refined view is shown. Run by the rest timer; nothing while a stroke
    // is being painted or the history waits for a reload.
    bool refineVisible();

  private:
    static constexpr std::size_t kStrokePointsReserved = 16384;

    // Parts of get_response. A merge costs what it changed: new strokes that sort after
    // everything on their layer are drawn on top, other changes redraw their layer from its
    // nearest checkpoint; a merge after a reload redraws everything.
    void mergeReturnedStrokes();
    // Takes out the strokes deleted on the change stream, each one that was in the history
    // noted in `changes`.
    void removeDeletedStrokes(std::vector<LayerUpdater::Change>& changes);
    // The layers changed as the result says: the display recomposed where they did, the stroke
    // being drawn restarted over the current layer as it now stands.
    void showLayers(const LayerUpdater::Result& result);
    void reloadFromServer();
    // The picture of an opening canvas and its width in pixels; empty while none is shown.
    std::vector<gfx::Pixel> opening_picture_;
    std::int64_t opening_picture_width_ = 0;
    void drawOpeningPicture();
    // The switch of setCanvasID once its fetch answered.
    void openFetched(StrokeSyncAgent::Fetched& answer);
    // A merged stroke stands in for the previews of it shown on the overlay.
    void finishPreviewOf(const KVStroke& stroke);
    void forgetPreviews();
    // The strokes painted here that the server has not returned yet.
    StrokesHistory unsentStrokes() const;
    // Write-through of the saved state; nothing while no store is attached.
    void writeIdentifiers();
    void writeQueue();
    void followQueue();
    // Writes the layers as the picture of the history of that fingerprint; false, with the
    // picture left unwritten, when the store cannot take it.
    bool savePicture(foundation::UserDefaults& store, const std::string& fingerprint);
    // True when the store's saved layers show the history of that fingerprint at this scale
    // and are in place.
    bool restoreLayers(const foundation::UserDefaults& store, const std::string& fingerprint);
    // The history's fingerprint when the store holds layers of this size ("" otherwise), so
    // that a store without them costs no pass over the history.
    std::string fingerprintIfLayersSaved(const foundation::UserDefaults& store) const;
    // Parts of the loads: everything but the history and the picture; the saved history read.
    void loadState(foundation::UserDefaults& store);
    bool readHistoryFrom(const foundation::UserDefaults& store, StrokesHistory& history);
    void dropUnreadHistory();
    void allocateBitmaps();

    int drawMode() const;
    // The bitmap of layer_index; an index written past the last layer reads as the last.
    gfx::Pixel* currentLayer();
    void penPress(std::int32_t x, std::int32_t y);
    void penDrag(std::int32_t x, std::int32_t y);
    void paintSegmentTo(std::int32_t x, std::int32_t y);
    void penRelease();
    void zoomDrag(std::int32_t x, std::int32_t y);
    void zoomRelease();
    // The view moved or the picture changed: the scaled layers are shown at once, and refined
    // again once the view has rested (see KVRefinedView::kRest).
    void refineAfterRest();
    // The picture is about to change under a stroke being painted: the scaled layers show it.
    void showScaledLayers();

    // Draws every picture of this canvas; sized width × height points at the backing scale.
    // Holds no pixels.
    StrokeRenderer renderer_{0, 0};
    // Keeps this canvas's own layers equal to the history; made by setup with the renderer.
    std::unique_ptr<LayerUpdater> updater_;
    foundation::UserDefaults* defaults_store_ = nullptr;  // not owned; see writeThroughTo
    bool redraw_after_reload_ = false;  // the next merge redraws whatever it brings
    bool saved_layers_shown_ = false;   // the load put the saved layers in place
    // What saved_store_ holds: the history of this fingerprint and its picture ("" unknown).
    std::string saved_fingerprint_;
    const foundation::UserDefaults* saved_store_ = nullptr;
    // The store last loaded from or saved to: where a change of scale looks for saved layers.
    const foundation::UserDefaults* layers_store_ = nullptr;
    bool layers_show_history_ = true;     // false while the history waits for a redraw
    std::vector<KVStroke> redo_strokes_;  // see redoStrokes
    std::string redo_canvas_;             // the canvas the undone strokes were painted on
    // The saved history that loadDefaultsHistoryLater left unread, and its timer (0: none).
    struct UnreadHistory {
        const foundation::UserDefaults* store = nullptr;  // the loaded store, alive meanwhile
        std::string fingerprint;
        std::size_t count = 0;
    };
    std::optional<UnreadHistory> unread_history_;
    std::uint64_t unread_timer_ = 0;
};
