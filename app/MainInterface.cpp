/*
 * Builds the app's views, gives them their frames, and connects them to the canvas and the view
 * controller. The constructor lays out the main window and the screens first and wires them last.
 * After that a control's action runs a small lambda that calls the canvas or the view controller,
 * and changes in the pen dialog also go through showSliderValues, which reads the controls back
 * into texts and a preview. Most keys send the action of the matching button, so both take the
 * same path. A new viewport size enters at fitViewport, which picks upright or landscape and has
 * arrangeMain set the main frames again.
 */
#include "app/MainInterface.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/graphics/Geometry.h"
#include "platform/ui/Palette.h"

namespace app {

namespace {

constexpr float Margin = 16.0f;
constexpr float ControlHeight = 44.0f;
constexpr float ContentWidth = MainInterface::Width - 2 * Margin;
constexpr float TitleBarHeight = 52.0f;
// What shows around the picture once it is zoomed out or moved.
constexpr gfx::Color CanvasSurround = ui::palette::rgb(0xC9, 0xC6, 0xBF);

// The frame is in the parent's coordinates, so a view inside a bar or panel counts from that bar's
// or panel's corner, not from the window's.
void place(ui::View& parent, ui::View& child, const gfx::Rect& frame) {
    child.setFrame(frame);
    parent.addSubview(&child);
}

// The text is set in 4 points from the margin, and the default width leaves the same 4 points at
// the right. Callers put the control 22 points below y, which clears the caption's 20 points: a
// caption at 64 has its field at 86.
void caption(ui::View& parent, ui::Label& label, const std::string& text, float y,
             float width = ContentWidth - 8.0f) {
    label.setText(text);
    label.setFont(13.0f);
    label.setTextColor(ui::palette::SecondaryText);
    place(parent, label, {Margin + 4.0f, y, width, 20.0f});
}

// A caption with the slider's value at its right, the slider below them.
void sliderRow(ui::View& screen, ui::Label& name, const std::string& text, ui::Label& value,
               ui::Slider& slider, float y) {
    // The name ends at x = 160 and the value starts at Width - 160, so the two stay apart as long
    // as Width is at least 320.
    caption(screen, name, text, y, 140.0f);
    value.setFont(13.0f, true);
    value.setTextColor(ui::palette::Text);
    value.setTextAlignment(ui::TextAlignment::Right);
    place(screen, value, {MainInterface::Width - Margin - 144.0f, y, 140.0f, 20.0f});
    place(screen, slider, {Margin, y + 22.0f, ContentWidth, ControlHeight});
}

// An empty button title hides that button, but the title keeps its place between the two slots.
// The left slot ends at 88 and the right one starts at Width - 88, so the title stays centred
// whichever buttons show.
void titleBar(ui::View& screen, TitleBar& t, const std::string& title, const std::string& left,
              const std::string& right) {
    t.bar.setBackgroundColor(ui::palette::Bar);
    place(screen, t.bar, {0.0f, 0.0f, MainInterface::Width, TitleBarHeight});
    t.hairline.setBackgroundColor(ui::palette::Hairline);
    place(t.bar, t.hairline, {0.0f, TitleBarHeight - 1.0f, MainInterface::Width, 1.0f});
    t.left.setTitle(left);
    place(t.bar, t.left, {8.0f, 4.0f, 80.0f, ControlHeight});
    t.title.setText(title);
    t.title.setFont(17.0f, true);
    t.title.setTextColor(ui::palette::Text);
    t.title.setTextAlignment(ui::TextAlignment::Center);
    place(t.bar, t.title, {88.0f, 4.0f, MainInterface::Width - 176.0f, ControlHeight});
    t.right.setTitle(right);
    t.right.setProminent(true);
    place(t.bar, t.right, {MainInterface::Width - 88.0f, 4.0f, 80.0f, ControlHeight});
    t.left.setHidden(left.empty());
    t.right.setHidden(right.empty());
}

}  // namespace

// The canvas is made in the initializer list because layOutMain already adds views to it. wire()
// comes last: it joins the finished views and calls into the view controller.
MainInterface::MainInterface()
    : canvasView(std::make_unique<KVCanvas>(gfx::Rect{0.0f, StatusHeight, Width, 480.0f})) {
    window.setBackgroundColor(ui::palette::Ground);
    layOutMain();
    layOutPenDialog();
    layOutPicker();
    layOutNicknameScreen();
    layOutLoading();
    layOutWelcome();
    wire();
}

void MainInterface::layOutMain() {
    statusBar.setBackgroundColor(ui::palette::Bar);
    window.addSubview(&statusBar);
    statusHairline.setBackgroundColor(ui::palette::Hairline);
    statusBar.addSubview(&statusHairline);
    info_label.setFont(12.0f);
    info_label.setTextColor(ui::palette::SecondaryText);
    statusBar.addSubview(&info_label);
    sync_label.setFont(12.0f, true);
    sync_label.setTextColor(ui::palette::SecondaryText);
    sync_label.setTextAlignment(ui::TextAlignment::Right);
    statusBar.addSubview(&sync_label);
    // A notice takes the place of the status line's text, never a part of the canvas.
    notice_label.setFont(12.0f, true);
    notice_label.setTextColor(ui::palette::Text);
    notice_label.setBackgroundColor(ui::palette::Bar);
    notice_label.setHidden(true);
    statusBar.addSubview(&notice_label);

    toolbar.setBackgroundColor(ui::palette::Bar);
    window.addSubview(&toolbar);
    toolbarHairline.setBackgroundColor(ui::palette::Hairline);
    toolbar.addSubview(&toolbarHairline);
    draw_mode_button.setSelectedSegmentIndex(0);
    undo_button.setTitle("\u21B6");
    redo_button.setTitle("\u21B7");
    pen_button.setCornerRadius(ControlHeight / 2.0f);
    canvas_button.setTitle("Canvas");
    // The controls are of different classes, so the list names ui::View* as their common type; a
    // plain braced list of these pointers would not compile here.
    for (ui::View* v : std::initializer_list<ui::View*>{&draw_mode_button, &undo_button,
                                                        &redo_button, &pen_button, &canvas_button})
        toolbar.addSubview(v);

    // The canvas joins the window at launch (the app delegate adds it); these lie over it.
    KVCanvas& c = canvas();
    c.setBackgroundColor(CanvasSurround);
    zoom_slider.setMinimumValue(ZoomMinimum);
    zoom_slider.setMaximumValue(ZoomMaximum);
    zoom_slider.setValue(0.0f);
    zoom_slider.setBackgroundColor(gfx::Color::fromRGB(1.0f, 1.0f, 1.0f, 0.88f));
    zoom_slider.setCornerRadius(ControlHeight / 2.0f);
    zoom_slider.setBorder(1.0f, ui::palette::Hairline);
    zoom_slider.setHidden(true);
    // The slider is added without a frame, since its place depends on the canvas's size and
    // arrangeMain sets it at the end of this method. The spuit view below gets its fixed size
    // here.
    c.addSubview(&zoom_slider);
    spuit_view.setCornerRadius(8.0f);
    spuit_view.setBorder(2.0f, ui::palette::SecondaryText);
    spuit_view.setHidden(true);
    place(c, spuit_view, {0.0f, 0.0f, 40.0f, 40.0f});
    // The first layout is upright at Width by Height, the size fitViewport also uses whenever it
    // does not choose landscape.
    arrangeMain(Width, Height, false);
}

// Upright, the toolbar is one row under the canvas: the draw mode, undo and redo, the pen, the
// canvas screen. Beside itself, the same controls in three rows of a column at the right.
void MainInterface::arrangeMain(float width, float height, bool landscape) {
    window.setFrame({0.0f, 0.0f, width, height});
    statusBar.setFrame({0.0f, 0.0f, width, StatusHeight});
    statusHairline.setFrame({0.0f, StatusHeight - 1.0f, width, 1.0f});
    // The info text ends at width - 148, two points before the sync text begins, and the notice
    // spans both, from 8 to width - 8. All three are one point shorter than the bar so that the
    // hairline at its bottom stays clear.
    info_label.setFrame({8.0f, 0.0f, width - 156.0f, StatusHeight - 1.0f});
    sync_label.setFrame({width - 146.0f, 0.0f, 138.0f, StatusHeight - 1.0f});
    notice_label.setFrame({8.0f, 0.0f, width - 16.0f, StatusHeight - 1.0f});
    const float below = height - StatusHeight;
    gfx::Rect canvasFrame{0.0f, StatusHeight, width, below - ToolbarHeight};
    if (landscape) {
        const float w = LandscapeToolbarWidth;
        canvasFrame = {0.0f, StatusHeight, width - w, below};
        // The column's controls span x = 6 to 138: three buttons of 44 points at 6, 50 and 94 are
        // together as wide as the 132-point controls above and below. The rows start 52 points
        // apart, 44 for the control and 8 for the gap. The last ends at 156, so the toolbar must
        // be at least that high.
        toolbar.setFrame({width - w, StatusHeight, w, below});
        toolbarHairline.setFrame({0.0f, 0.0f, 1.0f, below});
        draw_mode_button.setFrame({6.0f, 8.0f, 132.0f, ControlHeight});
        undo_button.setFrame({6.0f, 60.0f, ControlHeight, ControlHeight});
        redo_button.setFrame({50.0f, 60.0f, ControlHeight, ControlHeight});
        pen_button.setFrame({94.0f, 60.0f, ControlHeight, ControlHeight});
        canvas_button.setFrame({6.0f, 112.0f, 132.0f, ControlHeight});
    } else {
        toolbar.setFrame({0.0f, height - ToolbarHeight, width, ToolbarHeight});
        toolbarHairline.setFrame({0.0f, 0.0f, width, 1.0f});
        // The row runs without overlap: the draw mode ends at 134, the buttons start at 136, 180
        // and 224, and the canvas button takes whatever is left from 268 on. A wider control here
        // means moving every one after it.
        draw_mode_button.setFrame({2.0f, 4.0f, 132.0f, ControlHeight});
        undo_button.setFrame({136.0f, 4.0f, ControlHeight, ControlHeight});
        redo_button.setFrame({180.0f, 4.0f, ControlHeight, ControlHeight});
        pen_button.setFrame({224.0f, 4.0f, ControlHeight, ControlHeight});
        canvas_button.setFrame({268.0f, 4.0f, width - 268.0f, ControlHeight});
    }
    // The constructor reaches this call through layOutMain, before wire() has given the view
    // controller its labels, so shareStatusLine must cope with their not being set yet.
    viewController.shareStatusLine();
    canvas().setFrame(canvasFrame);
    // The slider lies in the canvas's own coordinates, 12 points in from its sides and bottom: in
    // a canvas 480 points high it starts at 424 and ends at 468.
    zoom_slider.setFrame({12.0f, canvasFrame.height - ControlHeight - 12.0f,
                          canvasFrame.width - 24.0f, ControlHeight});
    loadingView.setFrame({0.0f, 0.0f, width, height});
    // The panel keeps its size and is only centred again, so the views inside it need no new
    // frames. During construction it has no size of its own yet; layOutLoading gives it one
    // afterwards.
    const gfx::Rect panel = loadingPanel.frame();
    loadingPanel.setFrame(
        {(width - panel.width) / 2.0f, (height - panel.height) / 2.0f, panel.width, panel.height});
}

void MainInterface::fitViewport(float width, float height) {
    // Written as negated comparisons so that NaN is turned away along with zero and negative
    // sizes; the last layout then stays.
    if (!(width > 0.0f) || !(height > 0.0f)) return;
    // Being wider than tall is not enough for landscape: the viewport must also be too low for the
    // upright layout. A large, wide window therefore stays upright.
    const bool landscape = width > height && height < Height;
    // Landscape follows the viewport but never goes below its minimum, which leaves the canvas at
    // least Width points wide beside the toolbar. Upright ignores the viewport's size and uses the
    // fixed one.
    const float w = landscape ? std::max(width, Width + LandscapeToolbarWidth) : Width;
    const float h = landscape ? std::max(height, LandscapeMinimumHeight) : Height;
    const gfx::Rect now = window.frame();
    // Without this return, every call with an unchanged layout would reach resetZoom below and
    // throw away the user's zoom.
    if (landscape == landscape_ && now.width == w && now.height == h) return;
    landscape_ = landscape;
    arrangeMain(w, h, landscape);
    viewController.resetZoom();
}

// Draws twelve square dots in a ring, the first at the top and the rest clockwise, since y grows
// downward and the cosine is subtracted. In the 48-point view the ring's radius is 16.8 and a dot
// is 6.72 wide, so the dots stay inside the bounds.
void Spinner::drawRect(const gfx::Rect&, ui::Painter& painter) {
    const gfx::Rect b = bounds();
    const float cx = b.width / 2.0f, cy = b.height / 2.0f;
    const float radius = std::min(cx, cy) * 0.7f, dot = std::min(cx, cy) * 0.28f;
    for (int i = 0; i < 12; ++i) {
        const double angle = i * 3.14159265358979 / 6.0;
        const float x = cx + radius * float(std::sin(angle)),
                    y = cy - radius * float(std::cos(angle));
        // Adding 12 keeps the remainder from going negative while phase_ is from 0 to 11. With
        // phase_ at 3, dot 3 has age 0 and is faintest at 0.25, dot 2 has age 11 and is fully
        // opaque, and dot 1 has age 10, about 0.93: a bright head with a tail fading behind it.
        const int age = (i - phase_ + 12) % 12;
        painter.setFillColor(
            gfx::Color::fromRGB(1.0f, 1.0f, 1.0f, 0.25f + 0.75f * float(age) / 11.0f));
        painter.fillRect({x - dot / 2.0f, y - dot / 2.0f, dot, dot});
    }
}

// Moves the bright dot on by one place, a twelfth of a turn, and asks for a redraw. The view
// controller calls it through spin_loading, so the caller's pace sets the speed; the remainder
// keeps phase_ in the range drawRect counts on.
void Spinner::step() {
    phase_ = (phase_ + 1) % 12;
    setNeedsDisplay();
}

void MainInterface::layOutLoading() {
    loadingView.setBackgroundColor(gfx::Color::fromRGB(0.0f, 0.0f, 0.0f, 0.25f));
    loadingView.setHidden(true);
    place(window, loadingView, {0.0f, 0.0f, Width, Height});
    loadingPanel.setBackgroundColor(gfx::Color::fromRGB(0.16f, 0.16f, 0.18f, 0.92f));
    loadingPanel.setCornerRadius(12.0f);
    // The panel leaves 40 points at each side and is centred by taking half its height, 95, from
    // the middle. The views in it are placed against the panel's width, Width - 80: the spinner's
    // offset takes off half of its 48 points, the Cancel button's half of its 100.
    place(loadingView, loadingPanel, {40.0f, Height / 2.0f - 95.0f, Width - 80.0f, 190.0f});
    place(loadingPanel, spinner, {(Width - 80.0f) / 2.0f - 24.0f, 22.0f, 48.0f, 48.0f});
    loadingLabel.setFont(15.0f, true);
    loadingLabel.setTextColor(gfx::Color::fromRGB(1.0f, 1.0f, 1.0f, 1.0f));
    loadingLabel.setTextAlignment(ui::TextAlignment::Center);
    place(loadingPanel, loadingLabel, {8.0f, 84.0f, Width - 96.0f, 32.0f});
    loadingCancel.setTitle("Cancel");
    place(loadingPanel, loadingCancel, {(Width - 80.0f) / 2.0f - 50.0f, 128.0f, 100.0f, 44.0f});
}

void MainInterface::layOutWelcome() {
    welcomeView.setBackgroundColor(ui::palette::Ground);
    titleBar(welcomeView, welcomeBar, "Welcome", "", "");
    caption(welcomeView, welcomeCaption, "The nickname other painters see", 64.0f);
    welcome_field.setPlaceholder("Your nickname");
    place(welcomeView, welcome_field, {Margin, 86.0f, ContentWidth, ControlHeight});
    caption(welcomeView, welcomeHint, "Every canvas you start is named after it.", 140.0f);
    caption(welcomeView, welcomeLaterHint, "Change it any time under Canvas.", 162.0f);
    welcomeStartButton.setTitle("Start painting");
    welcomeStartButton.setProminent(true);
    welcomeStartButton.setToolTip("Paint under this nickname (Return)");
    place(welcomeView, welcomeStartButton, {Margin, 200.0f, ContentWidth, ControlHeight});
    // The welcome screen is not added to the window here, unlike the loading view; it is handed to
    // its view controller. The pen, colour and canvas screens are built the same way.
    welcomeviewcontroller.setView(&welcomeView);
}

void MainInterface::layOutPenDialog() {
    penView.setBackgroundColor(ui::palette::Ground);
    titleBar(penView, penBar, "Pen", "Cancel", "Apply");
    caption(penView, colorCaption, "Colour", 64.0f);
    place(penView, pen_color_btns, {Margin, 86.0f, ContentWidth, ControlHeight});
    pendlgcolbox.setTitle("Choose a colour");
    pendlgcolbox.setCornerRadius(8.0f);
    place(penView, pendlgcolbox, {Margin, 138.0f, ContentWidth, ControlHeight});
    sliderRow(penView, widthCaption, "Width", widthValue, pen_width_slider, 198.0f);
    sliderRow(penView, densityCaption, "Density", densityValue, pen_density_slider, 276.0f);
    caption(penView, layerCaption, "Layer", 354.0f);
    place(penView, layer_btns, {Margin, 376.0f, ContentWidth, ControlHeight});
    penPreview.setCornerRadius(8.0f);
    penPreview.setBorder(1.0f, ui::palette::Hairline);
    // The preview at the left, the recent colours beside it: two rows of four swatches.
    place(penView, penPreview, {Margin, 430.0f, 92.0f, 92.0f});
    for (std::size_t i = 0; i < recentColorButtons.size(); ++i) {
        ui::Button& b = recentColorButtons[i];
        b.setCornerRadius(ControlHeight / 2.0f);
        b.setBorder(1.0f, ui::palette::Hairline);
        b.setHidden(true);
        b.setToolTip("A colour applied lately");
        // Four swatches and three gaps of 4 points take 188 points, so the block starts at Width -
        // 204 and ends at the right margin. Swatch 5 is in column 1 of row 1, at x = Width - 156
        // and y = 478. The second row ends at 522, level with the preview's bottom, and a ninth
        // swatch would start a row below it.
        const float x = Width - Margin - 4.0f * ControlHeight - 3.0f * 4.0f +
                        float(i % 4) * (ControlHeight + 4.0f);
        place(penView, b,
              {x, 430.0f + float(i / 4) * (ControlHeight + 4.0f), ControlHeight, ControlHeight});
    }
    pen_width_slider.setMinimumValue(1.0f);
    pen_width_slider.setMaximumValue(25.0f);
    pen_density_slider.setMinimumValue(0.0f);
    pen_density_slider.setMaximumValue(255.0f);
    penpropviewcontroller.setView(&penView);
}

void MainInterface::layOutPicker() {
    pickerView.setBackgroundColor(ui::palette::Ground);
    titleBar(pickerView, pickerBar, "Colour", "Cancel", "Apply");
    place(pickerView, picker, {0.0f, TitleBarHeight, Width, Height - TitleBarHeight});
    place(picker, hueLine, {Margin, 16.0f, ContentWidth, ControlHeight});
    place(picker, hue_slider, {Margin, 64.0f, ContentWidth, ControlHeight});
    // The box is as high as it is wide, so the colour box under it is placed from ContentWidth and
    // moves down if Width grows. These positions count from the picker's top, which already lies
    // under the title bar.
    place(picker, satBriBox, {Margin, 116.0f, ContentWidth, ContentWidth});
    penhsbcolbox.setCornerRadius(8.0f);
    penhsbcolbox.setBorder(1.0f, ui::palette::Hairline);
    place(picker, penhsbcolbox,
          {Margin, 116.0f + ContentWidth + 12.0f, ContentWidth, ControlHeight});
    // The picker's parts reach each other through these pointers: the hue line knows the slider
    // and the box, the box knows the slider and the colour box. wire() adds the other direction,
    // from the slider's action to the box's hueChanged.
    hueLine.hue_slider = &hue_slider;
    hueLine.satbribox = &satBriBox;
    satBriBox.hue_slider = &hue_slider;
    satBriBox.pencolbox = &penhsbcolbox;
    hsbcolorpickercontroller.setView(&pickerView);
}

void MainInterface::layOutNicknameScreen() {
    nicknameView.setBackgroundColor(ui::palette::Ground);
    titleBar(nicknameView, nicknameBar, "Canvas", "Close", "");
    caption(nicknameView, nicknameCaption, "Your nickname", 64.0f);
    nickname_field.setPlaceholder("Nickname");
    place(nicknameView, nickname_field, {Margin, 86.0f, ContentWidth, ControlHeight});
    caption(nicknameView, searchCaption, "Find the canvases of a nickname", 142.0f);
    search_bar.setPlaceholder("Nickname to find");
    place(nicknameView, search_bar, {Margin, 164.0f, ContentWidth, ControlHeight});
    // Two lines beside a picture of the canvas large enough to know it by (53 × 80 points).
    search_result_table.setRowHeight(88.0f);
    // At 88 points a row, 216 points show two rows and nearly half of a third, which makes it
    // plain that a longer list scrolls.
    place(nicknameView, search_result_table, {Margin, 216.0f, ContentWidth, 216.0f});
    savePictureButton.setTitle("Save picture…");
    savePictureButton.setToolTip("The canvas as a PNG file");
    // Each button gives up 4 points at the middle, which leaves a gap of 8 between them. With a
    // ContentWidth of 288 they are 140 wide each, from 16 to 156 and from 164 to 304.
    place(nicknameView, savePictureButton,
          {Margin, 440.0f, ContentWidth / 2.0f - 4.0f, ControlHeight});
    copyLinkButton.setTitle("Copy link");
    copyLinkButton.setToolTip(
        "The link of the canvas: in the app on the server, or its picture where the server has no "
        "app");
    place(nicknameView, copyLinkButton,
          {Margin + ContentWidth / 2.0f + 4.0f, 440.0f, ContentWidth / 2.0f - 4.0f, ControlHeight});
    newCanvasButton.setTitle("New canvas");
    newCanvasButton.setProminent(true);
    place(nicknameView, newCanvasButton, {Margin, 492.0f, ContentWidth, ControlHeight});
    nicknameviewcontroller.setView(&nicknameView);
}

// Brings the dialog's value texts and preview in line with its controls. The pen is a copy: its
// width and density come from the sliders, the rest from the canvas's present pen, and the
// canvas's own pen is not changed here. Callers that may change the colour must do so before
// calling this.
void MainInterface::showSliderValues() {
    const int width = KelvaroViewController::sliderStep(pen_width_slider);
    const int density = KelvaroViewController::sliderStep(pen_density_slider);
    widthValue.setText(std::to_string(width));
    densityValue.setText(std::to_string(density));
    PenProperties pen = canvas().pen_properties;
    pen.width = width;
    pen.density = density;
    penPreview.show(pen, layer_btns.selectedSegmentIndex());
}

// Runs once, from the constructor; a second run would add the recent colour buttons to the view
// controller's list twice. The pointers and lambdas set here refer to members of this object and
// to the canvas it owns, so it must not be moved, nor the canvas replaced, while they are in use.
void MainInterface::wire() {
    KVCanvas& c = canvas();
    KelvaroViewController& vc = viewController;
    delegate.setWindow(&window);
    delegate.setViewController(&vc);
    vc.setView(&c);
    c.draw_mode_button = &draw_mode_button;
    c.spuit_view = &spuit_view;
    c.info_label = &info_label;
    c.search_bar = &search_bar;
    c.zoom_slider = &zoom_slider;
    // The canvas's bitmaps follow the screen: as many pixels a point as the screen shows.
    window.setScreenScaleObserver([&c](double pixelsPerPoint) {
        c.setBackingScale(KVCanvas::backingScaleFor(pixelsPerPoint));
    });
    vc.penpropviewcontroller = &penpropviewcontroller;
    vc.pen_color_btns = &pen_color_btns;
    vc.pen_width_slider = &pen_width_slider;
    vc.pen_density_slider = &pen_density_slider;
    vc.layer_btns = &layer_btns;
    vc.pendlgcolbox = &pendlgcolbox;
    vc.hsbcolorpickercontroller = &hsbcolorpickercontroller;
    vc.hue_slider = &hue_slider;
    vc.penhsbcolbox = &penhsbcolbox;
    vc.nicknameviewcontroller = &nicknameviewcontroller;
    vc.nickname_field = &nickname_field;
    vc.search_result_table = &search_result_table;
    vc.welcomeviewcontroller = &welcomeviewcontroller;
    vc.welcome_field = &welcome_field;
    vc.pen_button = &pen_button;
    vc.sync_label = &sync_label;
    vc.loading_view = &loadingView;
    vc.loading_label = &loadingLabel;
    vc.spin_loading = [this] { spinner.step(); };
    loadingCancel.setAction([&vc](ui::Object* s) { vc.cancelLoading(s); });
    // Added in array order, so that the index a button later passes to recentColorTapped is also
    // its place in this list.
    for (ui::Button& b : recentColorButtons) vc.recent_color_buttons.push_back(&b);
    vc.notice_label = &notice_label;
    search_result_table.setDataSource(&vc);
    search_result_table.setDelegate(&vc);
    // Called after the pointers above are set; moved further up, it would run on a controller that
    // is only partly connected.
    vc.setColorBoxes();

    draw_mode_button.setAction([&c](ui::Object* s) { c.setDrawMode(s); });
    zoom_slider.setAction([&c](ui::Object* s) { c.changedProgressZoomSlider(s); });
    undo_button.setAction([&c](ui::Object* s) { c.undoOneStroke(s); });
    redo_button.setAction([&c](ui::Object* s) { c.redoOneStroke(s); });
    info_label.tapped = [this] {
        if (!canvas().canvas_id.empty()) viewController.showNotice(canvas().canvas_id);
    };
    // The dialog is opened first and the controls are read afterwards, so the texts and the
    // preview show the state the dialog starts with.
    pen_button.setAction([this](ui::Object* s) {
        viewController.showPenPropDialog(s);
        showSliderValues();
    });
    canvas_button.setAction([&vc](ui::Object* s) { vc.showNicknameView(s); });

    penBar.left.setAction([&vc](ui::Object* s) { vc.dismissPenPropDialog(s); });
    penBar.right.setAction([&vc](ui::Object* s) { vc.applyPenPropDialog(s); });
    pen_color_btns.setAction([this, &vc](ui::Object* s) {
        vc.penRadioButtonPressed(s);
        showSliderValues();
    });
    // A change of layer, like one of width or density below, only refreshes the texts and the
    // preview; the Apply button is what calls applyPenPropDialog.
    layer_btns.setAction([this](ui::Object*) { showSliderValues(); });
    for (std::size_t i = 0; i < recentColorButtons.size(); ++i)
        recentColorButtons[i].setAction([this, &vc, i](ui::Object*) {
            vc.recentColorTapped(i);
            showSliderValues();
        });
    pendlgcolbox.setAction([&vc](ui::Object* s) { vc.showHSBColorPicker(s); });
    pen_width_slider.setAction([this](ui::Object*) { showSliderValues(); });
    pen_density_slider.setAction([this](ui::Object*) { showSliderValues(); });

    pickerBar.left.setAction([&vc](ui::Object* s) { vc.dismissHSBColorPicker(s); });
    // The pen dialog is refreshed after the picker has applied its colour, so the preview is drawn
    // from the pen as it is then. Cancelling calls no refresh.
    pickerBar.right.setAction([this, &vc](ui::Object* s) {
        vc.applyHSBColorPicker(s);
        showSliderValues();
    });
    hue_slider.setAction([this](ui::Object* s) { satBriBox.hueChanged(s); });

    // Closing while the nickname is being typed takes it first, as its return key would.
    nicknameBar.left.setAction([this, &vc](ui::Object* s) {
        if (nickname_field.isFirstResponder()) nickname_field.sendAction();
        vc.dismissNicknameView(s);
    });
    nickname_field.setAction([&vc](ui::Object* s) { vc.nicknameChanged(s); });
    search_bar.setAction(
        [this, &vc](ui::Object*) { vc.searchBarSearchButtonClicked(&search_bar); });
    newCanvasButton.setAction([&vc](ui::Object* s) { vc.newCanvasPressed(s); });
    savePictureButton.setAction([&vc](ui::Object* s) { vc.savePicturePressed(s); });
    copyLinkButton.setAction([&vc](ui::Object* s) { vc.copyLinkPressed(s); });
    welcome_field.setAction([&vc](ui::Object* s) { vc.welcomeAccepted(s); });
    welcomeStartButton.setAction([&vc](ui::Object* s) { vc.welcomeAccepted(s); });
    addKeys();
}

// The screen on top, or null while the canvas shows.
ui::ViewController* MainInterface::topScreen() const {
    // Follows the chain of modal screens to its end: with the colour picker opened over the pen
    // dialog, the picker is returned.
    ui::ViewController* top = viewController.modalViewController();
    while (top != nullptr && top->modalViewController() != nullptr)
        top = top->modalViewController();
    return top;
}

void MainInterface::addKeys() {
    // Wraps an action so that it runs only while no modal screen is up. The test is made at each
    // key press, not when the key is added, so z or 0 does nothing to the canvas behind an open
    // dialog.
    const auto onCanvas = [this](std::function<void()> action) {
        return [this, action = std::move(action)] {
            if (topScreen() == nullptr) action();
        };
    };
    // Worked out at each key press, so zooming stays centred after arrangeMain has changed the
    // canvas's size.
    const auto centre = [this] {
        const gfx::Rect b = canvas().bounds();
        return gfx::Point{b.width / 2.0f, b.height / 2.0f};
    };
    // Escape ends a wait in the background, else cancels (or closes) the screen on top; Return
    // applies it.
    const auto cancel = [this] {
        if (viewController.isLoading()) return viewController.cancelLoading(nullptr);
        // The top screen is read once, before any action is sent. Closing the picker therefore
        // cannot make a later test match the pen dialog under it, and one Escape closes one
        // screen. The welcome screen has no branch, so Escape leaves it open.
        ui::ViewController* top = topScreen();
        if (top == &hsbcolorpickercontroller) pickerBar.left.sendAction();
        if (top == &penpropviewcontroller) penBar.left.sendAction();
        if (top == &nicknameviewcontroller) nicknameBar.left.sendAction();
    };
    const auto apply = [this] {
        ui::ViewController* top = topScreen();
        // The canvas screen is not among these, as it has no action to apply; Return does nothing
        // there through this command.
        if (top == &hsbcolorpickercontroller) pickerBar.right.sendAction();
        if (top == &penpropviewcontroller) penBar.right.sendAction();
        if (top == &welcomeviewcontroller) welcomeStartButton.sendAction();
    };
    // 1.25 and the 0.8 used for "-" are reciprocals, so one step in and one step out multiply back
    // to 1.
    const auto zoomIn = onCanvas([this, centre] { viewController.zoomBy(1.25f, centre()); });
    const auto redo = onCanvas([this] { redo_button.sendAction(); });
    window.addKeyCommand({"z", true, onCanvas([this] { undo_button.sendAction(); })});
    // The fourth value asks for Shift as well, which is what tells redo from the undo on the same
    // key above.
    window.addKeyCommand({"z", true, redo, true});
    window.addKeyCommand({"y", true, redo});
    window.addKeyCommand({ui::KeyCommand::Escape, false, cancel});
    window.addKeyCommand({ui::KeyCommand::Return, false, apply});
    window.addKeyCommand({"+", false, zoomIn});
    window.addKeyCommand({"=", false, zoomIn});
    window.addKeyCommand(
        {"-", false, onCanvas([this, centre] { viewController.zoomBy(0.8f, centre()); })});
    window.addKeyCommand({"0", false, onCanvas([this] { viewController.resetZoom(); })});

    undo_button.setToolTip("Undo your last stroke (Ctrl+Z, a two-finger tap)");
    redo_button.setToolTip(
        "Redo the stroke you undid (Ctrl+Shift+Z or Ctrl+Y, a three-finger tap)");
    draw_mode_button.setToolTip(
        "Paint, pick a colour, or zoom and pan (+ and − zoom, 0 shows the whole canvas; so do "
        "the mouse wheel and a pinch). In every mode Space+drag, the middle button and two "
        "fingers move the picture");
    zoom_slider.setToolTip("Zoom (+, −, 0 to fit)");
    pen_button.setToolTip("The pen: colour, width, density and layer");
    canvas_button.setToolTip("Your nickname, find a canvas, start a new one");
    // The canvas screen's bar is left out of this loop because its left button closes instead of
    // cancelling; it gets its own tip below.
    for (TitleBar* bar : {&penBar, &pickerBar}) {
        bar->left.setToolTip("Cancel (Esc)");
        bar->right.setToolTip("Apply (Return)");
    }
    nicknameBar.left.setToolTip("Close (Esc)");
}

}  // namespace app
