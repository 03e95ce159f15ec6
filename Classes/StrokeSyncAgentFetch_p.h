// The agent's fetch in the background: one request beside the queue, whose reply is read line
// by line as it arrives into results that wait here until the reply is whole. Owned by its
// agent (StrokeSyncAgent::fetch_), which it tells once when it ends; destroying it cancels it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Classes/StrokeSyncAgent.h"
#include "platform/foundation/URLConnection.h"

class StrokeSyncAgent::Fetch final : public foundation::URLConnectionDelegate {
  public:
    Fetch(StrokeSyncAgent& agent, std::string command, FetchDone done, int tries_left);

    void connection_didReceiveResponse(foundation::URLConnection& connection,
                                       long statusCode) override;
    void connection_didReceiveData(foundation::URLConnection& connection,
                                   std::string_view data) override;
    void connectionDidFinishLoading(foundation::URLConnection& connection,
                                    long statusCode) override;
    void connection_didFailWithError(foundation::URLConnection& connection,
                                     const foundation::URLError& error) override;

    const std::string& command() const { return command_; }
    FetchDone& done() { return done_; }
    Fetched& results() { return results_; }
    int triesLeft() const { return tries_left_; }
    // The whole body, kept only while the status says it is a refusal (its first line says why).
    const std::string& refusal() const { return refusal_; }

  private:
    void readLine(std::string_view line);

    StrokeSyncAgent& agent_;
    std::string command_;
    FetchDone done_;
    int tries_left_;
    Fetched results_;
    bool reading_ = false;  // a 2xx status came: the body is the reply's lines
    std::string partial_;   // the bytes after the last line end so far
    std::string refusal_;
    std::unique_ptr<foundation::URLConnection> connection_;
};
