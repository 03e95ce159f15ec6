/*
 * Writes an nginx configuration around a given recipe, runs nginx as a child process and stops it
 * again. The constructor edits the recipe, writes the configuration, starts the process and polls
 * it, so a constructed object has already answered once. After that, nginx_ being set means that a
 * process is still to be stopped.
 */
#include "tests/e2e/nginx_proxy.h"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

// The recipe's one occurrence of `from` replaced by `to`.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    // Searching again from at + 1 finds a second occurrence, so an ambiguous recipe fails here
    // instead of being half edited.
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("the nginx recipe does not hold \"" + from + "\" exactly once");
    text.replace(at, from.size(), to);
}

bool answers(unsigned short port) {
    try {
        // An error status from nginx itself, such as 502 while no upstream answers, counts as not
        // ready.
        return HttpClient(port).get("/healthz").status == 200;
    } catch (const HttpFailure&) {
        return false;
    }
}

}  // namespace

bool NginxProxy::available() {
    return std::filesystem::exists(kNginx);
}

NginxProxy::NginxProxy(const std::string& dir, const std::string& recipe,
                       const std::vector<unsigned short>& ports)
    : dir_(dir), port_(freePort()) {
    std::string servers;
    // Ports 9001 and 9002 give two server lines, which together take the place of the recipe's
    // one.
    for (const unsigned short p : ports)
        servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
    std::string config = recipe;
    replaceOnce(config, "    server 127.0.0.1:8080;\n", servers);
    replaceOnce(config, "listen 127.0.0.1:8081;",
                "listen 127.0.0.1:" + std::to_string(port_) + ";");

    const std::string& d = dir_;
    ::chmod(d.c_str(), 0755);  // its workers may run as another user when the test runs as root
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. The recipe lands inside the http block.
    std::ofstream(d + "/nginx.conf")
        << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << config << "}\n";
    // With "daemon off;" nginx stays in the foreground, so the signal and wait in stop() reach
    // nginx itself.
    nginx_ = std::make_unique<Process>(
        std::vector<std::string>{kNginx, "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"},
        d + "/nginx.out", d + "/nginx.err");
    // 100 tries with 50 ms pauses allow about 5 s, plus the time the requests take.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (answers(port_)) return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("nginx did not answer: " + readFile(d + "/nginx.err") +
                             readFile(d + "/nginx-error.log"));
}

NginxProxy::~NginxProxy() {
    if (nginx_) stop();
}

// Call it at most once, since it clears nginx_, which also tells the destructor that nothing is
// left to stop. Returns -1 when the wait of up to 10 s yields no status.
int NginxProxy::stop() {
    nginx_->signal(SIGTERM);
    const std::optional<int> status = nginx_->wait(10s);
    nginx_.reset();
    return status.value_or(-1);
}

}  // namespace kvtest
