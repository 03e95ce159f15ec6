// Identifiers made from the nickname and random digits or the GMT time, at instants set on the
// clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include "Classes/KVCanvas.h"
#include "platform/foundation/Clock.h"

namespace {

// 2010-03-15 09:28:05.120 GMT
constexpr double kExample = 1268645285.120;

// The nickname is spliced into the pattern as it stands, so it must hold no regex metacharacters.
// The whole id has to match: exactly 17 digits after the final @, nothing before the nickname.
bool isIdOf(const std::string& nickname, const std::string& id) {
    return std::regex_match(id, std::regex(nickname + "@[0-9]{17}"));
}

TEST(CanvasIdentity, IdentifiersAreComposedOnceWhenEmpty) {
    foundation::FixedClock clock(kExample);
    const foundation::ScopedClock use(clock);
    KVCanvas canvas;
    canvas.user_nickname = "kiwi";
    const std::string user = canvas.userID();
    EXPECT_TRUE(isIdOf("kiwi", user)) << user;
    // One millisecond on, the two ids part: the user id was already composed and is returned
    // unchanged, while the canvas id is composed only at its first request and so ends in 121, not
    // 120.
    clock.set(1268645285.121);
    EXPECT_EQ(canvas.userID(), user);
    EXPECT_EQ(canvas.canvasID(), "kiwi@20100315092805121");
    EXPECT_EQ(canvas.canvas_id, "kiwi@20100315092805121");
    // An empty id is what makes userID() compose again; with the nickname empty too, the result is
    // just @ and the digits.
    canvas.user_id.clear();
    canvas.user_nickname.clear();
    EXPECT_TRUE(isIdOf("", canvas.userID())) << canvas.user_id;
}

// Nobody can bind a user id before its user's first request by reckoning it from the time.
TEST(CanvasIdentity, UserIdsHaveRandomDigitsWhereCanvasIdsHaveTheTime) {
    foundation::FixedClock clock(kExample);
    const foundation::ScopedClock use(clock);
    std::set<std::string> users;
    for (int i = 0; i < 50; ++i) {
        // A new canvas each pass, since one canvas would keep returning its first id. The clock
        // stands still, so ids taken from the time would collapse to a single entry in the set.
        KVCanvas canvas;
        canvas.user_nickname = "kiwi";
        users.insert(canvas.userID());
        EXPECT_EQ(canvas.canvasID(), "kiwi@20100315092805120");
    }
    EXPECT_EQ(users.size(), 50u) << "ids made at one instant differ";
    EXPECT_EQ(users.count("kiwi@20100315092805120"), 0u);
}

TEST(CanvasIdentity, ATakenUserIdGivesWayToAFreshOneOfItsNickname) {
    KVCanvas canvas;
    canvas.user_nickname = "kiwi";
    const std::string taken = canvas.userID();
    const KVStroke mine = [&] {
        KVStroke s;
        s.user_name = taken;
        s.client_time = 5;
        return s;
    }();
    // Both entries are copies of one record, so only the key, InitServerTime against 40, can tell
    // the stroke still waiting from the returned one.
    canvas.strokes_history[{canvas.InitServerTime, 5}] = mine;
    canvas.strokes_history[{40, 6}] = mine;  // returned by the server: stays as it was stored

    // An earlier id (a command queued for an earlier canvas) keeps its nickname and leaves the
    // id in use alone.
    const std::string earlier = canvas.replaceTakenUserID("pear@x@20100315092805120");
    // The nickname ends at the last @, not the first: cutting at the first would give pear@ and
    // digits.
    EXPECT_TRUE(isIdOf("pear@x", earlier)) << earlier;
    EXPECT_EQ(canvas.user_id, taken);
    EXPECT_EQ(canvas.strokes_history.at({canvas.InitServerTime, 5}).user_name, taken);

    const std::string fresh = canvas.replaceTakenUserID(taken);
    EXPECT_TRUE(isIdOf("kiwi", fresh)) << fresh;
    EXPECT_NE(fresh, taken);
    EXPECT_EQ(canvas.user_id, fresh);
    EXPECT_EQ(canvas.strokes_history.at({canvas.InitServerTime, 5}).user_name, fresh);
    EXPECT_EQ(canvas.strokes_history.at({40, 6}).user_name, taken);
}

TEST(CanvasIdentity, TheTimeIsGMTWhateverTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned; the pointer is
    // afterwards only tested for null, to tell an unset TZ from an empty one.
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
    // The edges: the last millisecond of a leap day and the midnight after it, a half second
    // giving 500, and a time before the epoch, where -1.0 must borrow from the previous day and
    // year.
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
    canvas.setNickname("kiwi");
    canvas.touchPressedAtX_y(10, 10);
    canvas.touchReleasedAtX_y(10, 10);
    // Client times are in milliseconds, so one second takes 1268645285120 to 1268645286120. The
    // later time also gives the second stroke the greater key, which is why rbegin() finds it.
    clock.set(kExample + 1.0);
    canvas.touchPressedAtX_y(20, 20);
    canvas.touchReleasedAtX_y(20, 20);
    ASSERT_EQ(canvas.strokes_history.size(), 2u);
    const KVStroke& second = canvas.strokes_history.rbegin()->second;
    EXPECT_EQ(second.client_time, 1268645286120);
    EXPECT_EQ(second.user_name, canvas.user_id);
    EXPECT_TRUE(isIdOf("kiwi", second.user_name)) << second.user_name;
}

}  // namespace
