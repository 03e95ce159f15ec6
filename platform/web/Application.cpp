/*
 * Runs the app inside a web page: AppHost creates the app and its binder, installs the sharing
 * services and keeps the page's link in step with the app's. ApplicationMain stores the settings,
 * creates the host and launches it; after that, control comes from page events and timers. The
 * exported functions at the end pass page events to the host or its binder. Slow answers, a
 * decoded picture or a chosen size, return through callbacks parked in static stores. ScriptDriver
 * plays a scripted run one timeout at a time, so the browser gets its turn between steps.
 */
#include "platform/web/Application.h"

#include <emscripten/emscripten.h>
#include <emscripten/eventloop.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/URLConnection.h"
#include "platform/graphics/Pixel.h"
#include "platform/ui/Sharing.h"
#include "platform/web/Bridge_p.h"

namespace webui {

namespace {

// Null until ApplicationMain has built the host, so the handlers that use it test it first.
AppHost* host = nullptr;

// Takes ownership of a malloc'd string and frees it after copying; null gives an empty string.
std::string takeString(char* malloced) {
    std::string s = malloced != nullptr ? malloced : "";
    std::free(malloced);
    return s;
}

// How often the page's link is brought in step with the canvas in use.
constexpr std::chrono::milliseconds LinkCheck(500);

void followCanvasInUse() {
    if (host == nullptr) return;
    host->showLink();
    // Each run books the next one, about 500 ms later; with no host the chain ends.
    foundation::RunLoop::main().scheduleTimer(LinkCheck, followCanvasInUse);
}

// Steps a scripted run between the browser's tasks, each step after the one before has been
// handled (and its replies and redraws delivered).
class ScriptDriver {
  public:
    // The run is held by reference and must outlive the driver, which lives on the heap and
    // deletes itself at the End step.
    ScriptDriver(ui::ScriptedRun& run, std::function<void(int)> ended)
        : run_(run), ended_(std::move(ended)) {}

    void start() { later(0, &ScriptDriver::next); }

  private:
    using Step = void (ScriptDriver::*)();
    // The timeout passes one plain pointer, so the driver and the step to run travel together in
    // this box.
    struct Call {
        ScriptDriver* driver;
        Step step;
    };

    void later(double milliseconds, Step step) {
        emscripten_set_timeout(
            [](void* p) {
                // The box frees itself after the step, and stays valid even if the step deletes
                // the driver.
                std::unique_ptr<Call> call(static_cast<Call*>(p));
                (call->driver->*call->step)();
            },
            milliseconds, new Call{this, step});
    }

    void next() {
        const ui::ScriptedRun::Step step = run_.step();
        if (std::holds_alternative<ui::ScriptedRun::Next>(step)) {
            // Even without a wait the next step goes through a timeout instead of a direct call,
            // so the browser can work and the stack does not grow.
            later(0, &ScriptDriver::next);
        } else if (const auto* sleep = std::get_if<ui::ScriptedRun::Sleep>(&step)) {
            later(double(sleep->duration.count()), &ScriptDriver::next);
        } else if (const auto* wait = std::get_if<ui::ScriptedRun::WaitUntil>(&step)) {
            deadline_ = std::chrono::steady_clock::now() + wait->limit;
            later(0, &ScriptDriver::poll);
        } else {
            const int status = std::get<ui::ScriptedRun::End>(step).status;
            // Moved out first, because the member dies with the driver; nothing of the driver may
            // be touched after the delete.
            std::function<void(int)> ended = std::move(ended_);
            delete this;
            if (ended) ended(status);
        }
    }

    void poll() {
        // The condition is tested before the clock, so one met at the last moment still counts,
        // and a limit of zero still gets one test.
        const bool met = run_.conditionMet();
        if (met || std::chrono::steady_clock::now() >= deadline_) {
            run_.waitEnded(met);
            later(0, &ScriptDriver::next);
            return;
        }
        // Not met and time left: look again in 5 ms.
        later(5, &ScriptDriver::poll);
    }

    ui::ScriptedRun& run_;
    std::function<void(int)> ended_;
    std::chrono::steady_clock::time_point deadline_;
};

// The page's size menu answers later: what its choice is for, until then.
std::function<void(int)>& pendingSize() {
    // Holds one callback; a second menu opened before an answer replaces the first, whose callback
    // is then dropped uncalled.
    static std::function<void(int)> pending;
    return pending;
}

// The pictures the page decodes in the background, by the number it reports them under.
std::map<int, ui::SharingServices::Decoded>& pendingPictures() {
    static std::map<int, ui::SharingServices::Decoded> pending;
    return pending;
}

}  // namespace

AppHost::AppHost(const ui::MakeApp& make) : app_(make(*this)) {
    // The binder is built from the app's window, so the app has to exist first.
    binder_ = std::make_unique<Binder>(app_->window());
    app_->window().setScreenScale(kvweb_screen_ratio());
    // The page's clipboard (what was copied is pasted back from the app's own copy: the
    // browser reads the clipboard only asynchronously, and only when the person allows it);
    // no save panel: the browser's download asks where, or puts the file where it puts
    // downloads, under the name the app suggests.
    auto copied = std::make_shared<std::string>();
    ui::SharingServices sharing;
    // Both lambdas share the string, which lives as long as either of them does.
    sharing.copyText = [copied](const std::string& text) {
        *copied = text;
        kvweb_copy_text(text.c_str());
    };
    sharing.pastedText = [copied] { return *copied; };
    sharing.askSavePath = [](const std::string& suggested, const std::vector<int>& scales,
                             std::function<void(const ui::SavePlace&)> chosen) {
        // With nothing to choose between, the answer comes at once, inside this call; an empty
        // list means scale 1.
        if (scales.size() <= 1) {
            chosen({suggested, scales.empty() ? 1 : scales.front()});
            return;
        }
        // The download follows the tap in the menu, which the page still counts as the
        // person's: a browser lets a page download only then.
        pendingSize() = [suggested, chosen = std::move(chosen)](int scale) {
            chosen({suggested, scale});
        };
        kvweb_choose_size(scales.data(), int(scales.size()));
    };
    // An empty image is refused before any buffer is made.
    sharing.writePNG = [](const gfx::Image& image, const std::string& name) {
        if (image.empty()) return false;
        std::vector<std::uint8_t> rgba(std::size_t(image.width) * std::size_t(image.height) * 4);
        std::size_t at = 0;
        for (int y = 0; y < image.height; ++y) {
            const gfx::Pixel* row = image.row(y);
            for (int x = 0; x < image.width; ++x) {
                const gfx::Pixel p = row[x];
                const unsigned a = gfx::alphaOf(p);
                // Premultiplied to straight colour, as a PNG keeps it.
                const auto straight = [a](unsigned c) {
                    // Adding a / 2 rounds to the nearest value: c = 64 at a = 128 gives (16320 +
                    // 64) / 128 = 128. The cap holds a colour larger than its alpha at 255, and
                    // zero alpha avoids the division.
                    return std::uint8_t(a == 0 ? 0 : std::min(255u, (c * 255u + a / 2) / a));
                };
                rgba[at++] = straight(gfx::redOf(p));
                rgba[at++] = straight(gfx::greenOf(p));
                rgba[at++] = straight(gfx::blueOf(p));
                rgba[at++] = std::uint8_t(a);
            }
        }
        return kvweb_download_png(rgba.data(), image.width, image.height, name.c_str()) != 0;
    };
    sharing.readPNG = [](const std::string& png, ui::SharingServices::Decoded decoded) {
        static int next = 0;
        const int id = ++next;
        // Stored before the decoder is called, so that an answer finds its callback however soon
        // it comes. Numbers start at 1 and are not reused while the page runs.
        pendingPictures()[id] = std::move(decoded);
        kvweb_decode_png(id, reinterpret_cast<const std::uint8_t*>(png.data()), int(png.size()));
    };
    // The services that were in place are kept, for the destructor to put back.
    previousSharing_ = ui::setSharingServices(std::move(sharing));
}

// The elements go first, then the app (its canvas cancels its request in flight).
AppHost::~AppHost() {
    // The app's services are taken out of use before the app itself goes.
    ui::setSharingServices(std::move(previousSharing_));
    binder_.reset();
    app_.reset();
}

void AppHost::launch() {
    // The window is laid out for the viewport before it first shows.
    kvweb_lay_out();
    // The app finishes launching before a link from the page is opened in it.
    app_->application().finishLaunching();
    followLink();
    showLink();
}

void AppHost::terminate() {
    app_->application().terminate();
}

void AppHost::followScreen() {
    app_->window().setScreenScale(kvweb_screen_ratio());
}

void AppHost::fitViewport(float width, float height) {
    app_->fitViewport(width, height);
}

void AppHost::hidden() {
    // Once the application has terminated, hiding the page saves nothing more.
    if (!app_->application().isTerminated()) app_->keepState();
}

void AppHost::followLink() {
    const std::string wanted = takeString(kvweb_page_hash());
    // An empty hash, or one equal to the app's present link, opens nothing; this keeps a hash that
    // showLink wrote from being opened again.
    if (!wanted.empty() && wanted != app_->link()) app_->openLink(wanted);
    showLink();
}

void AppHost::showLink() {
    const std::string current = app_->link();
    // Compares with the last link written, so the half-second check touches the page just when the
    // link has changed.
    if (current == shownLink_) return;
    shownLink_ = current;
    kvweb_page_set_hash(current.c_str());
}

void AppHost::print(const std::string& line) {
    kvweb_print(line.c_str(), 0);
}

void AppHost::complain(const std::string& line) {
    kvweb_print(line.c_str(), 1);
}

bool AppHost::screenshot(const std::string&) {
    return false;
}

AppHost* runningHost() {
    return host;
}

void ApplicationMain(const ui::MakeApp& make) {
    // Settings are in place before the host is made, so the app can read the page's origin while
    // it is being built.
    foundation::Settings settings;
    settings.server_url = takeString(kvweb_page_origin());
    foundation::setSettings(std::move(settings));
    // The host lives as long as the page.
    host = new AppHost(make);
    // Launched after host is set, so page events that arrive during the launch already find it.
    host->launch();
    foundation::RunLoop::main().scheduleTimer(LinkCheck, followCanvasInUse);
    // The empty callback means that nobody is told of this run's end from here.
    if (ui::ScriptedRun* run = host->app().scriptedRun()) runScript(*run, {});
}

void runScript(ui::ScriptedRun& run, std::function<void(int status)> ended) {
    (new ScriptDriver(run, std::move(ended)))->start();
}

void announceScriptEnd(int status) {
    kvweb_script_ended(status);
}

}  // namespace webui

// The page's input and lifecycle, as library.js reports them.
extern "C" {

EMSCRIPTEN_KEEPALIVE void kvweb_on_pointer(int element, int phase, float x, float y) {
    if (webui::host != nullptr)
        webui::host->binder().pointer(element, webui::bridge::PointerPhase(phase), x, y);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_tap(int element) {
    if (webui::host != nullptr) webui::host->binder().tap(element);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_segment(int element, int index) {
    if (webui::host != nullptr) webui::host->binder().segment(element, index);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_slider(int element, float value) {
    if (webui::host != nullptr) webui::host->binder().slider(element, value);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_text(int element, const char* utf8) {
    if (webui::host != nullptr) webui::host->binder().text(element, utf8);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_return(int element) {
    if (webui::host != nullptr) webui::host->binder().returnKey(element);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_focus(int element, int focused) {
    if (webui::host != nullptr) webui::host->binder().focus(element, focused != 0);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_magnify(int element, float factor, float x, float y) {
    if (webui::host != nullptr) webui::host->binder().magnify(element, factor, x, y);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_pan(int element, float dx, float dy) {
    if (webui::host != nullptr) webui::host->binder().pan(element, dx, dy);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_fingers(int element, int fingers) {
    if (webui::host != nullptr) webui::host->binder().fingers(element, fingers);
}
// Returns 1 when the app took the key, and 0 when it did not or there is no host.
EMSCRIPTEN_KEEPALIVE int kvweb_on_key(const char* input, int command, int shift) {
    return webui::host != nullptr && webui::host->binder().key(input, command != 0, shift != 0) ? 1
                                                                                                : 0;
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_row(int element, int row) {
    if (webui::host != nullptr) webui::host->binder().row(element, row);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_viewport(float width, float height) {
    if (webui::host != nullptr) webui::host->fitViewport(width, height);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_resize() {
    if (webui::host == nullptr) return;
    // The new scale is set before the redraw, so the drawing can use it.
    webui::host->followScreen();
    webui::host->binder().redrawAll();
}
// rgba: width × height straight RGBA pixels (malloc'd, freed here), or null when the bytes were
// no picture.
EMSCRIPTEN_KEEPALIVE void kvweb_on_png_decoded(int id, std::uint8_t* rgba, int width, int height) {
    auto& pending = webui::pendingPictures();
    const auto found = pending.find(id);
    ui::SharingServices::Decoded decoded;
    if (found != pending.end()) {
        // Taken out of the store before it is called, so the callback may start another decode. An
        // unknown id leaves it empty, and the pixels are still freed below.
        decoded = std::move(found->second);
        pending.erase(found);
    }
    if (rgba == nullptr || width <= 0 || height <= 0) {
        std::free(rgba);
        // A failed decode is reported too, as null, so the caller is not left waiting.
        if (decoded) decoded(nullptr);
        return;
    }
    std::vector<gfx::Pixel> pixels(std::size_t(width) * std::size_t(height));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Four bytes a pixel in the order red, green, blue, alpha; premultiplied takes the alpha
        // first.
        const std::uint8_t* p = rgba + 4 * i;
        pixels[i] = gfx::premultiplied(p[3], p[0], p[1], p[2]);
    }
    // The page's buffer is no longer needed once every pixel has been converted.
    std::free(rgba);
    const gfx::Image image =
        gfx::Image::over(pixels.data(), width, height, width, {0, 0, width, height});
    // The image is local to this function, so the pointer is good just for the length of the call.
    if (decoded) decoded(&image);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_size_chosen(int scale) {
    // Emptied before the call, so a second report does nothing and the callback may open a new
    // menu. A scale of zero or less discards the request without calling it.
    std::function<void(int)> chosen = std::exchange(webui::pendingSize(), nullptr);
    if (chosen && scale > 0) chosen(scale);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_canvas_resized(int element) {
    if (webui::host != nullptr) webui::host->binder().redraw(element);
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_hash() {
    // Opens the page's new hash in the app unless the app already shows it.
    if (webui::host != nullptr) webui::host->followLink();
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_hidden() {
    if (webui::host != nullptr) webui::host->hidden();
}
EMSCRIPTEN_KEEPALIVE void kvweb_on_pagehide() {
    if (webui::host != nullptr) webui::host->terminate();
}
}
