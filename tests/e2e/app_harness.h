// What the app's end-to-end tests share: scripted, headless runs of the real kelvaro binary,
// each painter with a profile of its own, against the real kelvaro-server on 127.0.0.1 (on a
// port chosen once, so that the server can stop and start again under the clients' URL), and
// ways to look at what they leave: their output, their saved state, their pictures.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/UserDefaults.h"
#include "tests/e2e/server_harness.h"
#include "tests/server/Process.h"

namespace kvtest {

struct AppRun {
    int status = -1;
    std::vector<std::string> out;  // stdout, line by line
    std::string err;
};

// The canvas of a screenshot at scale 1: the 320 × 480 points under the status line.
QImage canvasOf(const std::string& png);
int differingPixels(const QImage& a, const QImage& b);
// The value of the first "name: value" line the run printed.
std::string valueOf(const AppRun& run, const std::string& name);
// The server's picture of a canvas, as its PNG endpoint gives it at that scale.
QImage servedPicture(unsigned short port, std::string canvas, int scale = 1);

class AppTest : public ::testing::Test {
  protected:
    TempDir dir{"kelvaro-app"};
    std::unique_ptr<ServerProcess> server;
    const unsigned short port = freePort();

    AppTest();
    void startServer();
    void stopServer();
    std::string url() const;
    std::string path(const std::string& name) const;
    // The arguments of a run of the app with that profile and script; extra arguments last.
    std::vector<std::string> appArgs(const std::string& profile, const std::string& script,
                                     std::vector<std::string> extra = {});
    // One scripted run of the app with that profile, to its end.
    AppRun app(const std::string& profile, const std::string& script,
               std::vector<std::string> extra = {});
    // The saved state of a profile, as a later run would read it.
    foundation::UserDefaults::Array savedStrokes(const std::string& profile) const;
    // The stroke lines the server holds for a canvas (its get_strokes reply).
    std::vector<std::string> serverStrokes(const std::string& canvas) const;

  private:
    int runs_ = 0;
};

}  // namespace kvtest
