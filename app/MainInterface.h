// The app's interface layout: every object of the window and its screens, where it sits (in
// points, for a phone held upright: 320 wide, 556 high) and what it fires. It makes the window,
// the application delegate, the main view controller and its view, the canvas (which sets
// itself up as it is made), the status line, the toolbar, the controls over the canvas and the
// three modal screens, and wires each field and action as the controller and the canvas
// expect them. It owns all of them and knows no toolkit backend: every front end shares it,
// and it runs headless as well.
//
//   y   0  status line: layer and canvas name, notices over them; at its right the link to
//          the server
//   y  24  the canvas, 320 × 480; the zoom slider over its foot in zoom mode, the eyedropper's
//          colour swatch above the finger while picking
//   y 504  toolbar: draw mode (pen, spuit, zoom), undo, redo, pen (its colour, density and
//          width), canvas (nickname, search, new canvas, sharing)
//
// On a screen wider than tall that cannot show that whole (a phone on its side) the main screen
// is laid out beside itself: the status line across the top, the canvas at the left showing
// the whole picture, the toolbar as a column at the right (see fitViewport). At the first
// launch of a profile the welcome screen asks for a nickname over all of it.
// Every control is at least 44 points each way. Build it after the settings are fixed: the
// canvas's sync agent reads the server's URL as it is made.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "Classes/HSBColorPicker.h"
#include "Classes/KVCanvas.h"
#include "Classes/KelvaroAppDelegate.h"
#include "Classes/KelvaroViewController.h"
#include "Classes/render/Layers.h"
#include "app/PenPreview.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Painter.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace app {

// The loading overlay's wheel: twelve spokes, fading round the circle; each step turns the
// brightest one on by a spoke.
class Spinner : public ui::View {
  public:
    using ui::View::View;
    void drawRect(const gfx::Rect& r, ui::Painter& painter) override;
    void step();

  private:
    int phase_ = 0;  // 0 to 11
};

// The status line's text: a tap shows the whole canvas id, which the line may cut short.
class StatusLabel : public ui::Label {
  public:
    std::function<void()> tapped;
    void touchesBegan_withEvent(const ui::TouchSet&, const ui::Event*) override {}
    void touchesMoved_withEvent(const ui::TouchSet&, const ui::Event*) override {}
    void touchesEnded_withEvent(const ui::TouchSet&, const ui::Event*) override {
        if (tapped) tapped();
    }
    void touchesCancelled_withEvent(const ui::TouchSet&, const ui::Event*) override {}
};

// A screen's top bar: a button on each side (either may stay hidden) and the title between.
struct TitleBar {
    ui::View bar;
    ui::View hairline;
    ui::Button left;
    ui::Label title;
    ui::Button right;
};

class MainInterface {
  public:
    static constexpr float Width = 320.0f;
    static constexpr float Height = 556.0f;
    static constexpr float StatusHeight = 24.0f;
    static constexpr float ToolbarHeight = 52.0f;
    // Laid out beside itself: as high as the screen offers from LandscapeMinimumHeight up, the
    // toolbar a column LandscapeToolbarWidth wide.
    static constexpr float LandscapeMinimumHeight = 320.0f;
    static constexpr float LandscapeToolbarWidth = 144.0f;
    // The zoom slider's range: scales e^-2 to e^3 (the slider is 40·ln(scale)).
    static constexpr float ZoomMinimum = -80.0f;
    static constexpr float ZoomMaximum = 120.0f;

    MainInterface();
    MainInterface(const MainInterface&) = delete;
    MainInterface& operator=(const MainInterface&) = delete;

    ui::Window window{{0.0f, 0.0f, Width, Height}};
    KelvaroAppDelegate delegate;
    ui::Application application{&delegate};
    KelvaroViewController viewController;
    std::unique_ptr<KVCanvas> canvasView;  // the view controller's view
    KVCanvas& canvas() const { return *canvasView; }

    // Status line and toolbar.
    ui::View statusBar;
    ui::View statusHairline;
    StatusLabel info_label;
    ui::Label sync_label;  // the link to the server, at the status line's right
    ui::View toolbar;
    ui::View toolbarHairline;
    ui::SegmentedControl draw_mode_button{{"Pen", "Spuit", "Zoom"}};
    ui::Button undo_button;
    ui::Button redo_button;
    ui::Button pen_button{ui::Button::Type::Custom};
    ui::Button canvas_button;
    // Over the canvas.
    ui::Slider zoom_slider;
    ui::View spuit_view;
    ui::Label notice_label;  // a notice over the status line's text, for a few seconds

    // Over the whole window while a search or an open waits: a wheel, what is loading and a
    // Cancel (Escape too).
    ui::View loadingView;
    ui::View loadingPanel;
    Spinner spinner;
    ui::Label loadingLabel;
    ui::Button loadingCancel;

    // The pen dialog.
    ui::ViewController penpropviewcontroller;
    ui::View penView;
    TitleBar penBar;
    ui::Label colorCaption, widthCaption, widthValue, densityCaption, densityValue, layerCaption;
    ui::SegmentedControl pen_color_btns{{"Black", "White", "Colour"}};
    ui::Button pendlgcolbox{ui::Button::Type::Custom};
    ui::Slider pen_width_slider;
    ui::Slider pen_density_slider;
    // What each layer does to the ones below it.
    ui::SegmentedControl layer_btns{layerLabels()};
    PenPreview penPreview;
    std::array<ui::Button, KelvaroViewController::RecentColorCount> recentColorButtons{
        ui::Button{ui::Button::Type::Custom}, ui::Button{ui::Button::Type::Custom},
        ui::Button{ui::Button::Type::Custom}, ui::Button{ui::Button::Type::Custom},
        ui::Button{ui::Button::Type::Custom}, ui::Button{ui::Button::Type::Custom},
        ui::Button{ui::Button::Type::Custom}, ui::Button{ui::Button::Type::Custom}};

    // The HSB colour picker.
    ui::ViewController hsbcolorpickercontroller;
    ui::View pickerView;
    TitleBar pickerBar;
    HSBColorPicker picker;
    HueLine hueLine;
    ui::Slider hue_slider;
    SatBriBox satBriBox;
    ui::View penhsbcolbox;

    // The nickname screen.
    ui::ViewController nicknameviewcontroller;
    ui::View nicknameView;
    TitleBar nicknameBar;
    ui::Label nicknameCaption, searchCaption;
    ui::TextField nickname_field;
    ui::SearchBar search_bar;
    ui::TableView search_result_table;
    ui::Button newCanvasButton;
    ui::Button savePictureButton;
    ui::Button copyLinkButton;

    // The first-launch prompt: the nickname, with a suggestion in the field.
    ui::ViewController welcomeviewcontroller;
    ui::View welcomeView;
    TitleBar welcomeBar;
    ui::Label welcomeCaption, welcomeHint, welcomeLaterHint;
    ui::TextField welcome_field;
    ui::Button welcomeStartButton;

    // The values beside the pen dialog's sliders, as applying would take them, and the preview
    // of the pen the dialog would apply.
    void showSliderValues();
    // The screen on top, or null while the canvas shows.
    ui::ViewController* topScreen() const;
    // The screen offers width × height points for the window: upright as designed, unless it
    // is wider than tall and lower than the upright layout, when the main screen is laid out
    // beside itself at the screen's size (at least LandscapeMinimumHeight high). The picture
    // is shown whole again when the layout changes.
    void fitViewport(float width, float height);
    bool isLandscape() const { return landscape_; }

  private:
    void layOutMain();
    // Places the status line, the canvas and the toolbar for a window of that size.
    void arrangeMain(float width, float height, bool landscape);
    void layOutPenDialog();
    void layOutPicker();
    void layOutNicknameScreen();
    void layOutLoading();
    void layOutWelcome();
    void wire();
    // Ctrl+Z undo, Ctrl+Shift+Z and Ctrl+Y redo, Escape cancels the screen on top, Return applies
    // it, + (or =), − and 0 zoom in, out and to the whole canvas while it shows; the controls'
    // tooltips name them.
    void addKeys();

    bool landscape_ = false;
};

}  // namespace app
