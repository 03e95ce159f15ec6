/*
 * Checks the answers WebApp gives for a page's files, first from a directory on disk, then from
 * the copy held in the binary. The fixture writes a small web build for each directory test, which
 * then opens a WebApp on it and calls get() with a file name and the tag header a browser would
 * send, empty when it holds nothing. Some tests change the directory as well, to see the answer
 * change with it.
 */
#include "server/http/WebApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kvserver {

namespace {

namespace fs = std::filesystem;

// A web build's output in a directory of its own.
class WebAppDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* out = std::getenv("KELVARO_TEST_OUTPUT");
        // The test's own name ends the path, so tests of this fixture don't share files; without
        // the environment variable the tree goes under the system's temporary directory.
        dir_ = fs::path(out != nullptr ? out : fs::temp_directory_path().string()) / "webapp" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Files left by an earlier run would otherwise still be there.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write("index.html", "<!doctype html><title>k</title>");
        write("kelvaro.js", "var Module;");
        // The length is given because the bytes contain zeros; a plain literal would stop at the
        // first one and yield an empty string.
        write("kelvaro.wasm", std::string("\0asm\1\0\0\0", 8));
        write("sw.js", "'use strict';");
        write("manifest.webmanifest", "{}");
        write("icon-192.png", "\x89PNG");
    }
    void write(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the bytes can be read back
        // by the next one. An existing file is replaced whole.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    fs::path dir_;
};

TEST_F(WebAppDirectory, ServesEachFileWithItsTypeAndATag) {
    const WebApp web(dir_);
    const struct {
        std::string_view name;
        std::string_view type;
        std::string body;
    } cases[] = {
        {"", "text/html; charset=utf-8", "<!doctype html><title>k</title>"},
        {"index.html", "text/html; charset=utf-8", "<!doctype html><title>k</title>"},
        {"kelvaro.js", "text/javascript; charset=utf-8", "var Module;"},
        {"kelvaro.wasm", "application/wasm", std::string("\0asm\1\0\0\0", 8)},
        {"sw.js", "text/javascript; charset=utf-8", "'use strict';"},
        {"manifest.webmanifest", "application/manifest+json", "{}"},
        {"icon-192.png", "image/png", "\x89PNG"},
    };
    for (const auto& c : cases) {
        const WebAnswer a = web.get(c.name, "");
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(a.content_type, c.type) << c.name;
        EXPECT_EQ(a.body, c.body) << c.name;
        EXPECT_EQ(a.cache_control, "no-cache") << c.name;
        // The tag has the same length for a body of 2 bytes ("{}") as for the page's 31.
        EXPECT_EQ(a.etag.size(), 18u) << c.name;
    }
}

// A browser that holds the same bytes gets a 304 without them; a new build changes the tag, and
// the directory is read afresh, so the new bytes are served at once.
TEST_F(WebAppDirectory, AnswersATagItHoldsWithNotModifiedUntilTheFileChanges) {
    const WebApp web(dir_);
    const std::string tag = web.get("kelvaro.js", "").etag;
    // A weak form, a list containing the tag and a star all match. Another tag, or this one
    // without its first character, gets the full body.
    const struct {
        std::string header;
        int status;
    } cases[] = {
        {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
        {"*", 304}, {"\"other\"", 200}, {tag.substr(1), 200},
    };
    for (const auto& c : cases) {
        const WebAnswer a = web.get("kelvaro.js", c.header);
        EXPECT_EQ(a.status, c.status) << c.header;
        EXPECT_EQ(a.body.empty(), c.status == 304) << c.header;
    }
    write("kelvaro.js", "var Module = {};");
    // The old tag is sent to the same WebApp object, so the 200 comes from the changed file.
    const WebAnswer changed = web.get("kelvaro.js", tag);
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "var Module = {};");
    EXPECT_NE(changed.etag, tag);
}

TEST_F(WebAppDirectory, SaysWhatIsMissing) {
    fs::remove(dir_ / "kelvaro.wasm");
    const WebApp web(dir_);
    const WebAnswer missing = web.get("kelvaro.wasm", "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("kelvaro.wasm"), std::string::npos);
    EXPECT_NE(missing.body.find("make web"), std::string::npos);
    EXPECT_TRUE(missing.etag.empty());
    // A name outside the page's files never reaches the directory.
    write("secret.txt", "no");
    // The file does exist by now, so this 404 is due to its name.
    EXPECT_EQ(web.get("secret.txt", "").status, 404);
    EXPECT_EQ(web.get("../webapp", "").status, 404);
}

// The files baked into this binary: the page when the web build had run, else the way to it.
TEST(WebAppBaked, ServesThePageOrSaysHowToBuildIt) {
    const WebApp web;
    const WebAnswer page = web.get("", "");
    // Either outcome passes, as it depends on how the binary was built.
    if (page.status == 200) {
        EXPECT_NE(page.body.find("kelvaro.js"), std::string::npos);
        EXPECT_EQ(web.get("kelvaro.wasm", "").content_type, "application/wasm");
        EXPECT_EQ(web.get("kelvaro.wasm", "").body.substr(0, 4), std::string("\0asm", 4));
    } else {
        EXPECT_EQ(page.status, 404);
        EXPECT_NE(page.body.find("make web"), std::string::npos);
    }
}

}  // namespace

}  // namespace kvserver
