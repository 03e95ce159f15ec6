// Debian's nginx in front of kelvaro-server processes for the end-to-end tests, configured by
// the recipe that the README shows (docs/nginx-kelvaro.conf): its listen address and its
// upstream's server line are replaced, everything else is used as it stands. nginx runs from a
// folder of the test's, without root, and leaves nothing behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/server/Process.h"

namespace kvtest {

class NginxProxy {
  public:
    static bool available();

    // Starts nginx in `dir` on a free port of 127.0.0.1 with `recipe`, passing to the servers
    // on `ports` of 127.0.0.1, and waits until /healthz answers through it. Fails the test (an
    // exception) when the recipe lacks a line that it replaces or nginx does not come up.
    NginxProxy(const std::string& dir, const std::string& recipe,
               const std::vector<unsigned short>& ports);
    ~NginxProxy();
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;

    unsigned short port() const { return port_; }
    // SIGTERM, then nginx's exit status.
    int stop();

  private:
    std::string dir_;
    unsigned short port_ = 0;
    std::unique_ptr<Process> nginx_;
};

}  // namespace kvtest
