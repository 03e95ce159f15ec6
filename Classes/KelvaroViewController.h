// The main view controller. Its view is the canvas: it forwards the finger's touches to it and
// runs the modal screens over it, the pen dialog with the HSB colour picker on top, and the
// nickname screen with the canvas search. The screens and their controls belong to the
// interface layout, which wires them into the fields below; the controller neither creates nor
// frees them. Implementation split by concern: KelvaroViewController.cpp (touch forwarding),
// KelvaroViewControllerPen.cpp (pen and colour dialogs), KelvaroViewControllerNickname.cpp
// (nickname and canvas search), KelvaroViewControllerWelcome.cpp (the first-launch prompt).
// User-interface thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    // The first-launch prompt and its nickname field; optional.
    ui::ViewController* welcomeviewcontroller = nullptr;
    ui::TextField* welcome_field = nullptr;
    // The canvas ids of the last search, in the server's order; one row each (the current
    // canvas's row says so). A search that found none has one row that says so.
    std::vector<std::string> canvas_list;
    // The server's pictures of listed canvases (PNG), by canvas id, fetched one at a time in
    // the background after a search and kept for the rest of the run.
    std::map<std::string, std::string> thumbnails;
    // A result row's two lines: the nickname the id begins with, and the local date and time
    // its digits tell ("2026-12-23 22:38"); an id of another shape is its own first line.
    static std::pair<std::string, std::string> describeCanvasID(const std::string& id);
    // The local date and time of a moment to the minute ("2026-12-23 22:38"); "" when it has
    // none.
    static std::string localMinute(std::time_t t);
    // What the server tells of a listed canvas beside its id (GET canvases): the server time of
    // its last stroke (ms, 0 for none) and the painter it was found for ("" when found for its
    // id). A row shows them in place of the id's date once they have come: "painted <local
    // time> · by <painter's nickname>".
    struct CanvasDetail {
        std::int64_t last_painted = 0;
        std::string painter;
    };
    static std::map<std::string, CanvasDetail> readCanvasDetails(std::string_view reply);
    // The server's picture of a canvas: "<server URL>canvas/<id, percent-encoded>.png".
    std::string pictureURL(const std::string& canvasID) const;
    // The canvas in the app's page that the server serves: "<server URL>#<id, percent-encoded>".
    std::string appLink(const std::string& canvasID) const;
    // Whether the server hands out the app's page, told to `told` (asked in the background the
    // first time; false when it could not be asked).
    void whenServerServesAppKnown(std::function<void(bool)> told);
    // The toolbar's pen button, which shows the pen's colour; optional.
    ui::Button* pen_button = nullptr;
    // The last colours applied in the pen dialog, the latest first, each once; at most
    // RecentColorCount. The pen dialog shows one swatch button each (wired, optional).
    static constexpr std::size_t RecentColorCount = 8;
    std::vector<std::int32_t> recent_colors;
    std::vector<ui::Button*> recent_color_buttons;

    // Shown over the window while a search, an open or a new canvas waits, with what is loading
    // and a Cancel; optional. spin_loading turns its wheel one step; told a few times a second
    // while it shows.
    ui::View* loading_view = nullptr;
    ui::Label* loading_label = nullptr;
    std::function<void()> spin_loading;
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
    // the slider follows. resetZoom shows the whole canvas again, centred, at scale 1 where the
    // canvas view is large enough.
    void magnifyBy_atPoint(float factor, const gfx::Point& point) override;
    void zoomBy(float factor, const gfx::Point& inCanvasView);
    void resetZoom();
    // Panning moves the picture in every draw mode and paints nothing; a two-finger tap undoes
    // the user's last stroke and a three-finger tap redoes the last one undone.
    void panBy(const gfx::Point& delta) override;
    void tappedWithFingers(int fingers) override;
    void viewDidUnload() override;
    void didReceiveMemoryWarning() override;

    // The pen dialog and the colour picker. Colour changes reach the pen at once; width,
    // density and layer only when the dialog is applied.
    void showPenPropDialog(ui::Object* sender);
    void applyPenPropDialog(ui::Object* sender);
    // The whole number a slider of the pen dialog stands at: the nearest, so that each end is
    // reached where the thumb shows it (a truncated value reaches the top only at the very end
    // of the track, which a finger or a browser's range input may stop short of).
    static int sliderStep(const ui::Slider& slider);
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
    // The search, the open of a row and a new canvas run in the background (a second replaces
    // the first); cancelLoading ends the wait at once and leaves the canvas as it was.
    void searchBarSearchButtonClicked(ui::SearchBar* searchBar);
    void newCanvasPressed(ui::Object* sender);
    void openCanvas(const std::string& canvasID, const std::string& what);
    // What the search field makes of a link of the app ("<server>/#<id>"), of a canvas's
    // picture ("<server>/canvas/<id>.png") or of a canvas id ("<nickname>@" and 17 digits): the
    // canvas it names, or why it cannot be opened here (another server's, no canvas id);
    // nothing for text that is a nickname to search for.
    struct Linked {
        std::string canvas;
        std::string problem;
    };
    static std::optional<Linked> linkedCanvas(const std::string& text,
                                              const std::string& serverURL);
    void cancelLoading(ui::Object* sender);
    bool isLoading() const { return loading_; }
    int tableView_numberOfRowsInSection(ui::TableView& tableView, int section) override;
    std::unique_ptr<ui::TableViewCell> tableView_cellForRowAtIndexPath(
        ui::TableView& tableView, const ui::IndexPath& indexPath) override;
    void tableView_didSelectRowAtIndexPath(ui::TableView& tableView,
                                           const ui::IndexPath& indexPath) override;

    // The first-launch prompt: at launch, a profile without a nickname is asked for one over
    // the canvas, before any stroke, the field holding a suggestion; it closes only by taking
    // a nickname (the one typed, else the suggestion). isWelcoming: while it shows.
    void showWelcomeIfNeeded();
    void welcomeAccepted(ui::Object* sender);
    bool isWelcoming() const;
    // A name a painter might keep: a pigment and a bird ("umber-wren").
    static std::string suggestNickname();

    // The link to the server as the indicator shows it: "offline · N waiting" after a failed
    // attempt, until one goes through; else, while the canvas's change stream is connected,
    // "live", the painters watching ("· W watching") when the server told them and the
    // commands waiting ("· N waiting") if any; else "sending · N waiting" while commands wait,
    // and "all sent".
    // While the stream is connected and tells who is on the canvas, the others' nicknames
    // stand in for the count ("live · anna, bert, carl +2"); while a stream is wanted and not
    // connected, "reconnecting…" (with "· N waiting").
    std::string syncStatus() const;
    // The status line's text: the layer as the pen dialog names it, then the canvas as a
    // person reads it (describeCanvasID): "1 Normal · kiwi 2026-12-23 22:38"; the layer alone
    // while the canvas has no id yet.
    static std::string statusText(std::uint32_t layer, const std::string& canvasID);
    bool isOffline() const;
    // Everybody else on the canvas, the indicator's tool tip.
    std::string presenceList() const;
    // The notice showing now, empty when none.
    const std::string& notice() const { return notice_; }
    // The loading overlay with its text, shown as a request in the background starts and hidden
    // when it ends or is cancelled.
    void showLoading(const std::string& what);
    void hideLoading();
    // Shows a notice for NoticeSeconds.
    void showNotice(const std::string& text);
    // Reads the agent into the indicator, shows what changed as a notice and hides an expired
    // one; startStatusUpdates does it now and a few times a second from then on.
    void refreshStatus();
    void startStatusUpdates();
    void stopStatusUpdates();
    // The status line's two labels share its width as their texts need: the link's text at
    // the right, the canvas's name the rest. Run as the link's text changes.
    void shareStatusLine();

  private:
    enum class Phase { Pressed, Dragged, Released };
    void forwardTouch(const ui::TouchSet& touches, Phase phase);
    // The pen button follows the pen's colour, which the eyedropper changes too.
    void showPenColor();
    // The next listed canvas without a picture yet, fetched in the background.
    void fetchThumbnails();
    class PageFetch;
    std::unique_ptr<PageFetch> thumbnail_fetch_;
    std::set<std::string> thumbnail_failed_;  // asked for and not had, not asked again
    // Fetches that ended, let go from the loop once their callback has returned.
    void dropLater(std::unique_ptr<PageFetch> ended);
    std::vector<std::unique_ptr<PageFetch>> ended_fetches_;
    std::uint64_t drop_timer_ = 0;

    std::string welcome_suggestion_;
    std::map<std::string, bool> server_serves_app_;  // by server URL, once it answered
    std::unique_ptr<PageFetch> serves_app_fetch_;
    std::vector<std::function<void(bool)>> serves_app_waiting_;
    // The open under way, counted so that what comes for an earlier one is dropped; the fetch
    // of its picture; a token that a callback outliving the controller finds expired.
    std::uint64_t opening_ = 0;
    std::unique_ptr<PageFetch> picture_fetch_;
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
    void showOpeningPicture(std::uint64_t open, std::string png);
    // The loading overlay: whether it shows, and the timer that turns its wheel.
    // The search of a nickname ("" for the latest canvases), with the overlay and a notice if it
    // fails, or quietly; and the nickname of the last one that answered.
    void search(const std::string& nickname, bool overlay);
    std::optional<std::string> searched_;
    void fetchCanvasDetails(const std::string& nickname);
    std::unique_ptr<PageFetch> details_fetch_;
    std::map<std::string, CanvasDetail> canvas_details_;
    void spinLater();
    void stopSpinning();
    bool loading_ = false;
    std::uint64_t spin_timer_ = 0;
    std::uint64_t status_timer_ = 0;  // the run loop's timer of the next refresh; 0 when none
    std::string seen_refusal_;        // the agent's last refusal, once it was shown
    bool was_offline_ = false;
    std::string notice_;
    double notice_until_ = 0.0;  // seconds since 1970
};
