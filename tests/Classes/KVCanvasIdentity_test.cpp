// Identifiers made from the nickname and the GMT time, at instants set on the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Classes/KVCanvas.h"
#include "platform/foundation/Clock.h"

namespace {

// 2010-03-15 09:28:05.120 GMT
constexpr double kExample = 1268645285.120;

TEST(CanvasIdentity, IdentifiersAreComposedOnceWhenEmpty) {
    foundation::FixedClock clock(kExample);
    const foundation::ScopedClock use(clock);
    KVCanvas canvas;
    canvas.user_nickname = "kiwi";
    EXPECT_EQ(canvas.userID(), "kiwi@20100315092805120");
    clock.set(1268645285.121);
    EXPECT_EQ(canvas.userID(), "kiwi@20100315092805120");
    EXPECT_EQ(canvas.canvasID(), "kiwi@20100315092805121");
    EXPECT_EQ(canvas.canvas_id, "kiwi@20100315092805121");
    canvas.user_id.clear();
    canvas.user_nickname.clear();
    EXPECT_EQ(canvas.userID(), "@20100315092805121");
}

TEST(CanvasIdentity, TheTimeIsGMTWhateverTheTimeZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "Pacific/Chatham", 1);  // +12:45 or +13:45
    tzset();
    EXPECT_EQ(foundation::formatGMT(kExample, "yyyyMMddHHmmssSSS"), "20100315092805120");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(CanvasIdentity, DatePatternsFormatEveryField) {
    struct Case {
        double seconds;
        const char* pattern;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "yyyyMMddHHmmssSSS", "19700101000000000"},
        {951868799.999, "yyyy-MM-dd HH:mm:ss.SSS", "2000-02-29 23:59:59.999"},
        {951868800.0, "yyyyMMdd", "20000301"},
        {4102444800.5, "yyyyMMddHHmmssSSS", "21000101000000500"},
        {-1.0, "yyyyMMddHHmmss", "19691231235959"},
    };
    for (const Case& c : cases) EXPECT_EQ(foundation::formatGMT(c.seconds, c.pattern), c.text);
}

TEST(CanvasIdentity, ReleasedStrokesCarryTheUserAndTheTime) {
    foundation::FixedClock clock(kExample);
    const foundation::ScopedClock use(clock);
    KVCanvas canvas;
    canvas.touchPressedAtX_y(10, 10);
    canvas.touchReleasedAtX_y(10, 10);
    clock.set(kExample + 1.0);
    canvas.touchPressedAtX_y(20, 20);
    canvas.touchReleasedAtX_y(20, 20);
    ASSERT_EQ(canvas.strokes_history.size(), 2u);
    const KVStroke& second = canvas.strokes_history.rbegin()->second;
    EXPECT_EQ(second.client_time, 1268645286120);
    EXPECT_EQ(second.user_name, "public@20100315092805120");
}

}  // namespace
