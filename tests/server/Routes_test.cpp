/*
 * Runs tables of request methods and targets through route() and compares fields of the Route it
 * returns. The first table checks the kind of handler, the canvas id taken from the path and the
 * query passed on; the second checks the kind and the web app's file name. Rows share no state and
 * call nothing but route(), so their order is free and a new path needs only a new row. Near
 * misses stand beside the matches: a path in the wrong case, a trailing slash or a method the path
 * does not take must end in NotFound, with the other compared fields empty.
 */
#include "server/http/Routes.h"

#include <gtest/gtest.h>

namespace kvserver {

namespace {

using Kind = Route::Kind;

TEST(Routes, SendsEachRequestToItsHandler) {
    const struct {
        std::string_view method, target;
        Kind kind;
        std::string canvas;
        // The default lets a row leave the query out, which still asserts that the route reports
        // an empty one. A query is expected without its "?" and still escaped: "nickname=k%69wi"
        // keeps its %69, whereas the canvas id "kiwi%401" must arrive decoded as "kiwi@1".
        std::string query = "";
    } cases[] = {
        {"POST", "/", Kind::Command, ""},
        {"GET", "/healthz", Kind::Health, ""},
        {"GET", "/readyz", Kind::Ready, ""},
        {"HEAD", "/healthz", Kind::Health, ""},
        {"HEAD", "/readyz", Kind::Ready, ""},
        {"GET", "/metrics", Kind::Metrics, ""},
        {"POST", "/metrics", Kind::NotFound, ""},
        {"GET", "/metrics?x=1", Kind::NotFound, ""},
        {"HEAD", "/canvas/kiwi@1.png", Kind::Picture, "kiwi@1"},
        {"GET", "/canvas/kiwi@1.png", Kind::Picture, "kiwi@1"},
        {"GET", "/canvas/kiwi%401.png", Kind::Picture, "kiwi@1"},
        {"GET", "/canvas/%6b%6B.png", Kind::Picture, "kk"},
        {"GET", "/canvas/a%20b.png", Kind::Picture, "a b"},
        // Escapes that are not two hexadecimal digits stand for themselves.
        {"GET", "/canvas/a%4.png", Kind::Picture, "a%4"},
        {"GET", "/canvas/a%zz.png", Kind::Picture, "a%zz"},
        {"GET", "/canvas/100%.png", Kind::Picture, "100%"},
        {"GET", "/canvas/a/b.png", Kind::Picture, "a/b"},
        // An empty id is the picture handler's to refuse.
        {"GET", "/canvas/.png", Kind::Picture, ""},
        {"GET", "/canvas/x.png.png", Kind::Picture, "x.png"},
        // The picture and the change stream take their query along (the picture reads its scale
        // from it and ignores the rest).
        {"GET", "/canvas/kiwi@1.png?", Kind::Picture, "kiwi@1"},
        {"GET", "/canvas/kiwi@1/events", Kind::Events, "kiwi@1"},
        {"HEAD", "/canvas/kiwi@1/events", Kind::Events, "kiwi@1"},
        {"GET", "/canvas/kiwi%401/events?since=12", Kind::Events, "kiwi@1", "since=12"},
        {"GET", "/canvas/a/b/events?", Kind::Events, "a/b", ""},
        {"GET", "/canvas/a/events.png", Kind::Picture, "a/events"},
        {"GET", "/canvas//events", Kind::NotFound, ""},
        {"GET", "/canvas/a/events/", Kind::NotFound, ""},
        {"POST", "/canvas/a/events", Kind::NotFound, ""},
        {"GET", "/canvas/a/EVENTS", Kind::NotFound, ""},
        {"POST", "/canvas/kiwi@1/preview", Kind::Preview, "kiwi@1"},
        {"POST", "/canvas/kiwi%401/preview", Kind::Preview, "kiwi@1"},
        {"POST", "http://h/canvas/a/b/preview", Kind::Preview, "a/b"},
        {"GET", "/canvas/kiwi@1/preview", Kind::NotFound, ""},
        {"POST", "/canvas/kiwi@1/preview?x", Kind::NotFound, ""},
        {"POST", "/canvas//preview", Kind::NotFound, ""},

        // Other methods on these paths, and paths that are nearly these.
        {"GET", "/", Kind::WebApp, ""},
        {"HEAD", "/", Kind::WebApp, ""},
        {"PUT", "/", Kind::NotFound, ""},
        {"post", "/", Kind::NotFound, ""},
        {"POST", "/canvas", Kind::NotFound, ""},
        {"POST", "/?x=1", Kind::NotFound, ""},
        {"POST", "//", Kind::NotFound, ""},
        {"POST", "/healthz", Kind::NotFound, ""},
        {"head", "/healthz", Kind::NotFound, ""},
        {"GET", "/healthz/", Kind::NotFound, ""},
        {"POST", "/canvas/kiwi@1.png", Kind::NotFound, ""},
        {"GET", "/canvas/kiwi@1.png?v=2", Kind::Picture, "kiwi@1", "v=2"},
        {"GET", "/canvas/kiwi%401.png?scale=3", Kind::Picture, "kiwi@1", "scale=3"},
        {"GET", "/canvas/a?b.png", Kind::NotFound, ""},
        {"GET", "/canvas/kiwi@1.PNG", Kind::NotFound, ""},
        {"GET", "/canvas.png", Kind::NotFound, ""},
        {"GET", "/canvas/.pn", Kind::NotFound, ""},
        {"GET", "/canvases/x.png", Kind::NotFound, ""},
        // The canvas list takes its query along.
        {"GET", "/canvases", Kind::Canvases, ""},
        {"HEAD", "/canvases?nickname=k%69wi", Kind::Canvases, "", "nickname=k%69wi"},
        {"GET", "/canvases/", Kind::NotFound, ""},
        {"GET", "/canvasesx", Kind::NotFound, ""},
        {"POST", "/canvases?nickname=k", Kind::NotFound, ""},
        {"GET", "", Kind::NotFound, ""},

        // A target in absolute form goes where its path goes.
        {"POST", "http://127.0.0.1:8080/", Kind::Command, ""},
        {"POST", "HTTP://example.org", Kind::Command, ""},
        {"GET", "http://h/canvas/kiwi@1.png?x=1", Kind::Picture, "kiwi@1", "x=1"},
        {"GET", "https://h/canvas/kiwi@1/events?since=3", Kind::Events, "kiwi@1", "since=3"},
        {"GET", "http://h?x", Kind::WebApp, ""},
        {"GET", "http://h/healthz", Kind::Health, ""},
        {"POST", "http://h/?x=1", Kind::NotFound, ""},
        {"GET", "://h/healthz", Kind::NotFound, ""},
        {"GET", "/x://h/healthz", Kind::NotFound, ""},
    };
    for (const auto& c : cases) {
        const Route r = route(c.method, c.target);
        // EXPECT goes on after a mismatch where ASSERT would leave the test, so one run reports
        // all the failing rows. The streamed method and target tell which row it was.
        EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target;
        EXPECT_EQ(r.canvas, c.canvas) << c.method << " " << c.target;
        EXPECT_EQ(r.query, c.query) << c.method << " " << c.target;
    }
}

// The page and its files, by their names alone: nothing else of a path reaches the web app.
TEST(Routes, SendsThePageAndItsFilesToTheWebApp) {
    // An empty file means the page was asked for as "/", while "/index.html" keeps its name, so
    // the handler gets both forms. Names are matched as sent: "/%6belvaro.js" would decode to
    // "/kelvaro.js" but is NotFound, unlike a canvas id, where escapes are decoded first.
    const struct {
        std::string_view method, target;
        Kind kind;
        std::string file;
    } cases[] = {
        {"GET", "/", Kind::WebApp, ""},
        {"GET", "/index.html", Kind::WebApp, "index.html"},
        {"GET", "/kelvaro.js", Kind::WebApp, "kelvaro.js"},
        {"GET", "/kelvaro.wasm", Kind::WebApp, "kelvaro.wasm"},
        {"POST", "/kelvaro.js", Kind::NotFound, ""},
        {"GET", "/kelvaro.js?v=2", Kind::NotFound, ""},
        {"GET", "/KELVARO.JS", Kind::NotFound, ""},
        {"GET", "/site/kelvaro.js", Kind::NotFound, ""},
        {"GET", "/../kelvaro.wasm", Kind::NotFound, ""},
        {"GET", "/%6belvaro.js", Kind::NotFound, ""},
        {"GET", "/CMakeLists.txt", Kind::NotFound, ""},
        {"GET", "kelvaro.js", Kind::NotFound, ""},
    };
    for (const auto& c : cases) {
        const Route r = route(c.method, c.target);
        EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target;
        // NotFound rows need an empty file too, so a refused path such as "/../kelvaro.wasm" hands
        // no name on.
        EXPECT_EQ(r.file, c.file) << c.method << " " << c.target;
    }
}

}  // namespace

}  // namespace kvserver
