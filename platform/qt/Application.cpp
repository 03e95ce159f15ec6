/*
 * Runs one app inside Qt's event loop, from the choice of display to the exit status.
 * ApplicationMain creates the QApplication, the signal watcher and the host, launches the app, and
 * blocks in exec until a signal, Ctrl+Q, a script's end or another quit leaves the loop; the
 * screenshot and the termination notice follow while the host is still whole. AppHost makes the
 * app before the binder, which needs its window, and lends its clipboard, dialog and PNG functions
 * to the ui layer until its destructor puts the previous ones back. The signal handler and
 * SignalWatcher share signalPipe, so one watcher may exist at a time.
 */
#include "platform/qt/Application.h"

#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "platform/foundation/URLConnection.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Pixel.h"
#include "platform/qt/Theme.h"

namespace qtui {

namespace {

// Signals of an orderly end reach Qt's loop through a pipe: the handler only writes a byte.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write is one of them, while calling into Qt
// here could deadlock or corrupt its state.
void onSignal(int) {
    const char byte = 1;
    // A full pipe makes the write fail at once, and that loses nothing: the bytes already waiting
    // will wake the loop.
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

class SignalWatcher {
  public:
    SignalWatcher() {
        // Without a pipe no handler is installed, so the signals keep the action they had.
        if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
            char bytes[16];
            // Empties the pipe, as the notifier fires again while bytes remain. The read end is
            // non-blocking, so the last read fails instead of stalling the loop, and several
            // signals end in one quit.
            while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
            }
            QCoreApplication::quit();
        });
        // The handlers go in last, once the pipe they write to and the notifier that reads it
        // exist.
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    }
    ~SignalWatcher() {
        // The default actions come back first, so that no handler writes to a closed descriptor;
        // then the notifier goes, before the descriptor it watches is closed.
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
        notifier_.reset();
        for (int& fd : signalPipe) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Steps a scripted run inside Qt's loop, each step after the screens have stopped sliding;
// then leaves the loop with the run's status.
class ScriptDriver {
  public:
    // Keeps references only: the run and the binder must outlive the driver.
    ScriptDriver(ui::ScriptedRun& run, const Binder& binder) : run_(run), binder_(binder) {}

    void start() {
        // The zero timer puts the first step inside the loop, so start() may be called before
        // exec; an exit called before exec would have no effect.
        QTimer::singleShot(0, [this] { next(); });
    }

  private:
    // Each path arms exactly one timer or leaves the loop, so steps never overlap and the loop
    // handles events between them.
    void next() {
        if (binder_.isAnimating()) {
            QTimer::singleShot(10, [this] { next(); });
            return;
        }
        const ui::ScriptedRun::Step step = run_.step();
        if (std::holds_alternative<ui::ScriptedRun::Next>(step)) {
            QTimer::singleShot(0, [this] { next(); });
        } else if (const auto* sleep = std::get_if<ui::ScriptedRun::Sleep>(&step)) {
            QTimer::singleShot(sleep->duration, [this] { next(); });
        } else if (const auto* wait = std::get_if<ui::ScriptedRun::WaitUntil>(&step)) {
            // The steady clock keeps the limit right when the system time is changed during the
            // wait.
            deadline_ = std::chrono::steady_clock::now() + wait->limit;
            QTimer::singleShot(0, [this] { poll(); });
        } else {
            QCoreApplication::exit(std::get<ui::ScriptedRun::End>(step).status);
        }
    }
    // The condition is checked a few times each frame; the loop delivers replies in between.
    void poll() {
        // The condition is read before the clock, so one that holds at the last check counts as
        // met even past the deadline, and a limit of zero still gets one check.
        const bool met = run_.conditionMet();
        if (met || std::chrono::steady_clock::now() >= deadline_) {
            run_.waitEnded(met);
            QTimer::singleShot(0, [this] { next(); });
            return;
        }
        QTimer::singleShot(5, [this] { poll(); });
    }

    ui::ScriptedRun& run_;
    const Binder& binder_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

namespace {

constexpr const char* kWindowSize = "WindowSize";  // "WIDTHxHEIGHT" in pixels, of the last run

}  // namespace

// The app is made while binder_ is still empty, so its maker may keep this console but must not
// call screenshot() yet.
AppHost::AppHost(const ui::MakeApp& make, double scale) : app_(make(*this)) {
    ui::Window& window = app_->window();
    const float heightInPoints = window.frame().height;
    binder_ = std::make_unique<Binder>(window, scale > 0 ? scale : defaultScale(heightInPoints));
    // The size the window had when the app last ended, if it still fits this screen.
    if (scale <= 0) {
        // An explicit scale skips the saved size. Otherwise "480x900" is used only if both numbers
        // parse, neither is under the window's minimum, and both fit the screen's available area.
        int w = 0, h = 0;
        const auto saved =
            foundation::UserDefaults::standardUserDefaults().stringForKey(kWindowSize);
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (saved && std::sscanf(saved->c_str(), "%dx%d", &w, &h) == 2 && screen != nullptr &&
            w >= binder_->windowWidget().minimumWidth() &&
            h >= binder_->windowWidget().minimumHeight() &&
            w <= screen->availableGeometry().width() && h <= screen->availableGeometry().height())
            binder_->windowWidget().resize(w, h);
    }
    ui::SharingServices sharing;
    sharing.copyText = [](const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    };
    sharing.pastedText = [] { return QGuiApplication::clipboard()->text().toStdString(); };
    // The sizes are the dialog's file types, each saying its pixels a point.
    sharing.askSavePath = [this](const std::string& suggested, const std::vector<int>& scales,
                                 const std::function<void(const ui::SavePlace&)>& chosen) {
        // The dialog hands back the chosen type as text, so its place in this list leads to the
        // scale: with scales 1, 2, 4, choosing the 2× entry gives index 1 and scale 2.
        QStringList types;
        for (const int k : scales) types << QStringLiteral("PNG picture, %1× (*.png)").arg(k);
        if (types.isEmpty()) types << QStringLiteral("PNG pictures (*.png)");
        QString type = types.front();
        const QString path = QFileDialog::getSaveFileName(
            &binder_->windowWidget(), QStringLiteral("Save picture"),
            QString::fromStdString(suggested), types.join(QStringLiteral(";;")), &type);
        // An empty path means the dialog was cancelled; chosen is then not called.
        if (path.isEmpty()) return;
        const qsizetype at = types.indexOf(type);
        // Falls back to 1 when the returned type is not in the list, or when scales was empty and
        // the plain entry was used.
        const int scale = at >= 0 && at < qsizetype(scales.size()) ? scales[std::size_t(at)] : 1;
        chosen(ui::SavePlace{path.toStdString(), scale});
    };
    sharing.writePNG = [](const gfx::Image& image, const std::string& path) {
        if (image.empty()) return false;
        QImage out(image.width, image.height, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < image.height; ++y) {
            // Channels are copied one by one, so the packing of gfx::Pixel need not match QRgb.
            // The colours stay premultiplied here; Qt converts them when it writes the PNG.
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            const gfx::Pixel* row = image.row(y);
            for (int x = 0; x < image.width; ++x)
                line[x] = qRgba(int(gfx::redOf(row[x])), int(gfx::greenOf(row[x])),
                                int(gfx::blueOf(row[x])), int(gfx::alphaOf(row[x])));
        }
        return out.save(QString::fromStdString(path), "PNG");
    };
    // Calls decoded once, before returning: with null if the data is no readable PNG, else with a
    // picture that lives on this stack, so the pointer must not be kept after the call.
    sharing.readPNG = [](const std::string& png, const ui::SharingServices::Decoded& decoded) {
        QImage in;
        if (!in.loadFromData(reinterpret_cast<const uchar*>(png.data()), qsizetype(png.size()),
                             "PNG")) {
            decoded(nullptr);
            return;
        }
        in.convertTo(QImage::Format_ARGB32_Premultiplied);
        std::vector<gfx::Pixel> pixels(std::size_t(in.width()) * std::size_t(in.height()));
        for (int y = 0; y < in.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(in.constScanLine(y));
            for (int x = 0; x < in.width(); ++x)
                pixels[std::size_t(y) * std::size_t(in.width()) + std::size_t(x)] =
                    gfx::makePixel(unsigned(qAlpha(line[x])), unsigned(qRed(line[x])),
                                   unsigned(qGreen(line[x])), unsigned(qBlue(line[x])));
        }
        const gfx::Image image = gfx::Image::over(pixels.data(), in.width(), in.height(),
                                                  in.width(), {0, 0, in.width(), in.height()});
        decoded(&image);
    };
    // askSavePath holds this host, so these services must not stay installed after it.
    previousSharing_ = ui::setSharingServices(std::move(sharing));
    // Ctrl+Q whatever the platform's theme binds to Quit (the headless one binds nothing).
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &binder_->windowWidget());
    QObject::connect(quit, &QShortcut::activated, [] { QCoreApplication::quit(); });
}

// The widgets go first, then the app (its canvas cancels its request in flight, which the
// driver hears of), then the driver.
AppHost::~AppHost() {
    // The services are withdrawn before the binder goes, since askSavePath uses its window widget.
    ui::setSharingServices(std::move(previousSharing_));
    binder_.reset();
    app_.reset();
}

double AppHost::defaultScale(float heightInPoints) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || heightInPoints < 1.0f) return 1.0;
    // With 1000 pixels available and a window of 640 points this gives 800 / 640 = 1.25; the floor
    // of 0.5 holds for very tall windows or small screens.
    return std::max(0.5, 0.8 * screen->availableGeometry().height() / double(heightInPoints));
}

void AppHost::launch() {
    app_->application().finishLaunching();
}

// The window's size goes with the app's state, which the termination notice writes out.
void AppHost::terminate() {
    const QSize size = binder_->windowWidget().size();
    // The text must keep the WIDTHxHEIGHT form that the constructor parses.
    foundation::UserDefaults::standardUserDefaults().setObject_forKey(
        std::to_string(size.width()) + "x" + std::to_string(size.height()), kWindowSize);
    app_->application().terminate();
}

void AppHost::print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    // Flushed line by line, because stdout into a pipe or file is buffered in blocks and a reader
    // would see the lines late.
    std::fflush(stdout);
}

void AppHost::complain(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool AppHost::screenshot(const std::string& path) {
    return binder_->windowWidget().grab().save(QString::fromStdString(path), "PNG");
}

int ApplicationMain(int argc, char** argv, const RunOptions& options, const ui::MakeApp& make) {
    // A scripted run needs no display; the app itself does.
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        // A variable set to an empty string counts as unset.
        return v != nullptr && *v != '\0';
    };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        if (!options.scripted) {
            std::fprintf(stderr,
                         "kelvaro: no display (set DISPLAY, run under xvfb-run, or give "
                         "--script)\n");
            return 1;
        }
        // Must precede the QApplication, which reads the variable when constructed.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Qt sees only the program name, so it doesn't interpret the app's own options. QApplication
    // keeps a reference to qtArgc, which therefore has to live as long as app.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvaro"));
    QApplication::setFont(theme::font(15.0f, false, 1));
    const SignalWatcher watcher;
    // The order of these locals matters: they are destroyed in reverse, the script driver before
    // the host it refers to, and the widgets before the QApplication.
    AppHost host(make, options.scale);
    host.launch();
    if (options.link) host.app().openLink(*options.link);
    std::unique_ptr<ScriptDriver> driver;
    if (ui::ScriptedRun* run = host.app().scriptedRun()) {
        driver = std::make_unique<ScriptDriver>(*run, host.binder());
        driver->start();
    }
    int status = QApplication::exec();
    if (options.screenshot && !host.screenshot(*options.screenshot)) {
        std::fprintf(stderr, "kelvaro: cannot write the screenshot %s\n",
                     options.screenshot->c_str());
        // A script's own failure wins: status 3 stays 3, while 0 becomes 1.
        status = status != 0 ? status : 1;
    }
    host.terminate();
    return status;
}

}  // namespace qtui
