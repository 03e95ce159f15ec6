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
    } cases[] = {
        {"POST", "/", Kind::Command, ""},
        {"GET", "/healthz", Kind::Health, ""},
        {"GET", "/readyz", Kind::Ready, ""},
        {"HEAD", "/healthz", Kind::Health, ""},
        {"HEAD", "/readyz", Kind::Ready, ""},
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

        // Other methods on these paths, and paths that are nearly these.
        {"GET", "/", Kind::NotFound, ""},
        {"PUT", "/", Kind::NotFound, ""},
        {"post", "/", Kind::NotFound, ""},
        {"POST", "/canvas", Kind::NotFound, ""},
        {"POST", "/?x=1", Kind::NotFound, ""},
        {"POST", "//", Kind::NotFound, ""},
        {"POST", "/healthz", Kind::NotFound, ""},
        {"HEAD", "/", Kind::NotFound, ""},
        {"head", "/healthz", Kind::NotFound, ""},
        {"GET", "/healthz/", Kind::NotFound, ""},
        {"POST", "/canvas/kiwi@1.png", Kind::NotFound, ""},
        {"GET", "/canvas/kiwi@1.png?v=2", Kind::NotFound, ""},
        {"GET", "/canvas/kiwi@1.PNG", Kind::NotFound, ""},
        {"GET", "/canvas.png", Kind::NotFound, ""},
        {"GET", "/canvas/.pn", Kind::NotFound, ""},
        {"GET", "/canvases/x.png", Kind::NotFound, ""},
        {"GET", "", Kind::NotFound, ""},
    };
    for (const auto& c : cases) {
        const Route r = route(c.method, c.target);
        EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target;
        EXPECT_EQ(r.canvas, c.canvas) << c.method << " " << c.target;
    }
}

}  // namespace

}  // namespace kvserver
