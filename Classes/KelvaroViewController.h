// The main view controller. Its view is the canvas: it forwards the finger's touches to it and
// runs the modal screens over it, the pen dialog with the HSB colour picker on top, and the
// nickname screen with the canvas search. The screens and their controls belong to the
// interface layout, which wires them into the fields below; the controller neither creates nor
// frees them. Implementation split by concern: KelvaroViewController.cpp (touch forwarding),
// KelvaroViewControllerPen.cpp (pen and colour dialogs), KelvaroViewControllerNickname.cpp
// (nickname and canvas search). User-interface thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Touch.h"
#include "platform/ui/ViewController.h"

class KVCanvas;

namespace foundation {
class UserDefaults;
}

class KelvaroViewController : public ui::ViewController,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate {
  public:
    // The reuse identifier of the search result cells.
    static constexpr const char* CellIdentifier = "SearchResult";
    // The most bytes a nickname may have.
    static constexpr std::size_t NicknameLimit = 64;

    // Wired by the interface layout; not owned.
    ui::ViewController* penpropviewcontroller = nullptr;  // the pen dialog
    ui::SegmentedControl* pen_color_btns = nullptr;       // 0 black, 1 white, 2 a colour
    ui::Slider* pen_width_slider = nullptr;               // 1 to 25
    ui::Slider* pen_density_slider = nullptr;             // 0 to 255
    ui::SegmentedControl* layer_btns = nullptr;           // selected index = layer 0 to 2
    ui::Button* pendlgcolbox = nullptr;                   // the pen dialog's colour box
    ui::ViewController* hsbcolorpickercontroller = nullptr;
    ui::Slider* hue_slider = nullptr;  // shared with the picker's views
    ui::View* penhsbcolbox = nullptr;  // the picker's colour box
    ui::ViewController* nicknameviewcontroller = nullptr;
    ui::TextField* nickname_field = nullptr;
    ui::TableView* search_result_table = nullptr;
    // The canvas ids of the last search, in the server's order; one row each.
    std::vector<std::string> canvas_list;
    // The server's pictures of listed canvases (PNG), by canvas id, fetched one at a time in
    // the background after a search and kept for the rest of the run.
    std::map<std::string, std::string> thumbnails;
    // A result row's two lines: the nickname the id begins with, and the local date and time
    // its digits tell ("2026-12-23 22:38"); an id of another shape is its own first line.
    static std::pair<std::string, std::string> describeCanvasID(const std::string& id);
    // The server's picture of a canvas: "<server URL>canvas/<id, percent-encoded>.png".
    std::string pictureURL(const std::string& canvasID) const;
    // The canvas in the app's page that the server serves: "<server URL>#<id, percent-encoded>".
    std::string appLink(const std::string& canvasID) const;
    // Whether the server hands out the app's page (asked with a blocking GET the first time).
    bool serverServesApp();
    // The toolbar's pen button, which shows the pen's colour; optional.
    ui::Button* pen_button = nullptr;
    // The last colours applied in the pen dialog, the latest first, each once; at most
    // RecentColorCount. The pen dialog shows one swatch button each (wired, optional).
    static constexpr std::size_t RecentColorCount = 8;
    std::vector<std::int32_t> recent_colors;
    std::vector<ui::Button*> recent_color_buttons;

    // Shown over the window while a blocking request waits, with what is loading; optional.
    ui::View* loading_view = nullptr;
    ui::Label* loading_label = nullptr;
    // The status line's sync indicator and the notice over the canvas; optional.
    ui::Label* sync_label = nullptr;
    ui::Label* notice_label = nullptr;
    // How long a notice stays.
    static constexpr double NoticeSeconds = 4.0;

    KelvaroViewController();
    ~KelvaroViewController() override;

    // The controller's view as the canvas; null while there is none.
    KVCanvas* canvas() const;

    // Touch forwarding: any one touch of the set, at its point in the canvas view truncated
    // toward zero, goes to the canvas; nothing is forwarded before the canvas has its bitmaps.
    // A cancelled touch ends like a lifted finger, so that no stroke stays half made; one that
    // has not moved since its press paints nothing.
    void touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event* event) override;
    void touchesMoved_withEvent(const ui::TouchSet& touches, const ui::Event* event) override;
    void touchesEnded_withEvent(const ui::TouchSet& touches, const ui::Event* event) override;
    void touchesCancelled_withEvent(const ui::TouchSet& touches, const ui::Event* event) override;
    // A pinch or the wheel zooms the canvas about the point, within the zoom slider's range;
    // the slider follows. resetZoom shows the whole canvas at scale 1 again.
    void magnifyBy_atPoint(float factor, const gfx::Point& point) override;
    void zoomBy(float factor, const gfx::Point& inCanvasView);
    void resetZoom();
    void viewDidUnload() override;
    void didReceiveMemoryWarning() override;

    // The pen dialog and the colour picker. Colour changes reach the pen at once; width,
    // density and layer only when the dialog is applied.
    void showPenPropDialog(ui::Object* sender);
    void applyPenPropDialog(ui::Object* sender);
    void dismissPenPropDialog(ui::Object* sender);
    void penRadioButtonPressed(ui::Object* sender);
    void setColorButton(std::int32_t color);
    void setColorBoxes();
    void showHSBColorPicker(ui::Object* sender);
    void applyHSBColorPicker(ui::Object* sender);
    void dismissHSBColorPicker(ui::Object* sender);
    // A swatch tapped: its colour becomes the pen's, as a colour chosen in the picker does.
    void recentColorTapped(std::size_t index);
    void rememberColor(std::int32_t color);
    void showRecentColors();
    // The pen, the layer and the recent colours, kept across launches ("PenProperties",
    // "LayerIndex", "RecentColors"); what cannot be read keeps the defaults.
    void savePen(foundation::UserDefaults& store) const;
    void loadPen(const foundation::UserDefaults& store);

    // Sharing the canvas: its picture (the composed layers, 320 × 480 points) as a PNG file at
    // a size chosen with the place in a save panel, and its link on the pasteboard: the canvas
    // in the app's page when the server serves the page, else the server's picture of it; each
    // says in a notice what it did.
    void savePicturePressed(ui::Object* sender);
    void copyLinkPressed(ui::Object* sender);
    // The picture at `scale` pixels a point (1 to kMaxExportScale): the display as it stands at
    // the canvas's backing scale, else the history drawn at that scale by the renderer, the
    // same pixels as the server's picture at that scale.
    static constexpr int kMaxExportScale = 8;
    bool writePicture(const std::string& path, int scale = 1) const;

    // The nickname screen and the canvas search.
    void showNicknameView(ui::Object* sender);
    void dismissNicknameView(ui::Object* sender);
    void nicknameChanged(ui::Object* sender);
    void searchBarSearchButtonClicked(ui::SearchBar* searchBar);
    void newCanvasPressed(ui::Object* sender);
    int tableView_numberOfRowsInSection(ui::TableView& tableView, int section) override;
    std::unique_ptr<ui::TableViewCell> tableView_cellForRowAtIndexPath(
        ui::TableView& tableView, const ui::IndexPath& indexPath) override;
    void tableView_didSelectRowAtIndexPath(ui::TableView& tableView,
                                           const ui::IndexPath& indexPath) override;

    // The link to the server as the indicator shows it: "offline · N waiting" after a failed
    // attempt, until one goes through; else, while the canvas's change stream is connected,
    // "live", the painters watching ("· W watching") when the server told them and the
    // commands waiting ("· N waiting") if any; else "sending · N waiting" while commands wait,
    // and "all sent".
    // While the stream is connected and tells who is on the canvas, the others' nicknames
    // stand in for the count ("live · anna, bert, carl +2"); while a stream is wanted and not
    // connected, "reconnecting…" (with "· N waiting").
    std::string syncStatus() const;
    bool isOffline() const;
    // Everybody else on the canvas, the indicator's tool tip.
    std::string presenceList() const;
    // The notice showing now, empty when none.
    const std::string& notice() const { return notice_; }
    // The loading overlay with its text, shown before a blocking request starts (the backend
    // paints the window as the request begins) and hidden when it returns.
    void showLoading(const std::string& what);
    void hideLoading();
    // Shows a notice for NoticeSeconds.
    void showNotice(const std::string& text);
    // Reads the agent into the indicator, shows what changed as a notice and hides an expired
    // one; startStatusUpdates does it now and a few times a second from then on.
    void refreshStatus();
    void startStatusUpdates();
    void stopStatusUpdates();

  private:
    enum class Phase { Pressed, Dragged, Released };
    void forwardTouch(const ui::TouchSet& touches, Phase phase);
    // The pen button follows the pen's colour, which the eyedropper changes too.
    void showPenColor();
    // The next listed canvas without a picture yet, fetched in the background.
    void fetchThumbnails();
    class ThumbnailFetch;
    std::unique_ptr<ThumbnailFetch> thumbnail_fetch_;
    std::set<std::string> thumbnail_failed_;  // asked for and not had, not asked again
    std::uint64_t thumbnail_timer_ = 0;       // starts the next fetch; 0 when none waits

    std::map<std::string, bool> server_serves_app_;  // by server URL, once it answered
    std::uint64_t status_timer_ = 0;  // the run loop's timer of the next refresh; 0 when none
    std::string seen_refusal_;        // the agent's last refusal, once it was shown
    bool was_offline_ = false;
    std::string notice_;
    double notice_until_ = 0.0;  // seconds since 1970
};
