/*
 * Exercises a key-value store of strings and string arrays kept in one file. The tests mostly
 * write through one instance, close it at the end of a block and open another on the same path, so
 * that what the second one returns can only have come from the file. Values set on an instance are
 * visible to it at once, but reach the file only through synchronize. The fixture gathers log
 * lines through a replaced sink, which lets the tests check that ordinary use logs nothing and
 * that an unusable path logs exactly one line.
 */
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"

namespace {

using foundation::UserDefaults;
namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards; log lines are collected instead of printed.
class UserDefaultsTest : public ::testing::Test {
  protected:
    // Built when the fixture is constructed, once for each test. The process id and the test name
    // keep runs going on side by side out of each other's files.
    fs::path dir = fs::temp_directory_path() /
                   ("kelvaro-defaults-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::vector<std::string> lines;
    foundation::LogSink previous;

    // The directory is cleared here too, since a run that was killed never reached TearDown. The
    // sink captures this fixture, so the previous one has to be put back before the fixture is
    // destroyed.
    void SetUp() override {
        fs::remove_all(dir);
        previous = foundation::setLogSink([this](std::string_view l) { lines.emplace_back(l); });
    }
    void TearDown() override {
        foundation::setLogSink(previous);
        fs::remove_all(dir);
    }
    // SetUp creates neither of the two directories in this path, so a store opened on it has to
    // make both.
    fs::path file() const { return dir / "profile" / "defaults.sqlite3"; }
};

TEST_F(UserDefaultsTest, KeepsBytesAndOrderExactlyAcrossProcesses) {
    const char raw[] = "nul\0 cr\r lf\n bad utf-8 \xff\xfe end";
    // The length is given because the text holds a zero byte: built from the pointer alone, the
    // string would end after "nul". The 1 taken off is the terminating zero that sizeof counts.
    const std::string bytes(raw, sizeof raw - 1);
    const UserDefaults::Array array = {"third", "", bytes, "first", "\xC3\xA9"};
    {
        UserDefaults store(file());  // the directory is made on the way
        store.setObject_forKey(bytes, "Bytes");
        store.setObject_forKey(std::string(), "Empty");
        store.setObject_forKey(array, "Array");
        store.setObject_forKey(UserDefaults::Array{}, "NoItems");
        EXPECT_EQ(store.stringForKey("Bytes"), bytes);
        ASSERT_TRUE(store.synchronize());
    }
    UserDefaults reopened(file());
    EXPECT_EQ(reopened.stringForKey("Bytes"), bytes);
    EXPECT_EQ(reopened.stringForKey("Empty"), "");
    EXPECT_EQ(reopened.arrayForKey("Array"), array);
    EXPECT_EQ(reopened.arrayForKey("NoItems"), UserDefaults::Array{});
    EXPECT_FALSE(reopened.stringForKey("Absent"));
    EXPECT_FALSE(reopened.arrayForKey("Bytes")) << "a string is not an array";
    // Item by item, from the file and from memory alike; nothing for what is no array.
    for (const char* key : {"Array", "NoItems"}) {
        // A new store for each key has read nothing yet, so the walk is its first request, while
        // reopened has already returned both arrays above.
        UserDefaults fresh(file());
        for (UserDefaults* store : {&fresh, &reopened}) {
            UserDefaults::Array items;
            EXPECT_TRUE(store->forEachInArray(
                key, [&](std::string_view item) { items.emplace_back(item); }));
            EXPECT_EQ(items, store->arrayForKey(key)) << key;
        }
    }
    for (const char* key : {"Bytes", "Absent"})
        EXPECT_FALSE(reopened.forEachInArray(key, [](std::string_view) { ADD_FAILURE(); }));
    EXPECT_FALSE(reopened.stringForKey("Array")) << "an array is not a string";
    // Missing keys and values of the other kind are normal answers and leave no log line.
    EXPECT_TRUE(lines.empty());
}

TEST_F(UserDefaultsTest, WritesOnlyOnSynchronizeAndReplacesWholeValues) {
    {
        UserDefaults store(file());
        store.setObject_forKey(UserDefaults::Array{"a", "b", "c"}, "Queue");
        store.setObject_forKey(std::string("kiwi"), "Name");
        ASSERT_TRUE(store.synchronize());
        // These two changes are dropped when the block ends, as synchronize is not called after
        // them.
        store.setObject_forKey(UserDefaults::Array{"z"}, "Queue");
        store.setObject_forKey(std::string("lost"), "Name");
    }
    {
        UserDefaults store(file());
        EXPECT_EQ(store.stringForKey("Name"), "kiwi") << "no write without synchronize";
        // Three items shrink to one. If saving only overwrote the first item, "b" and "c" would
        // still follow "z" in the final read.
        store.setObject_forKey(UserDefaults::Array{"z"}, "Queue");
        // The value is spelled like the key of an array, and must still come back as a plain
        // string.
        store.setObject_forKey(std::string("Queue"), "Other");
        ASSERT_TRUE(store.synchronize());
    }
    UserDefaults store(file());
    EXPECT_EQ(store.arrayForKey("Queue"), UserDefaults::Array{"z"}) << "no item of the old array";
    EXPECT_EQ(store.stringForKey("Name"), "kiwi");
    EXPECT_EQ(store.stringForKey("Other"), "Queue");
}

// A string of megabytes (a saved picture) stays in the file once written: read whole or in
// parts, it gives the same bytes in memory, after the write and in another process.
TEST_F(UserDefaultsTest, ReadsALargeStringWholeOrInPartsWhereverItIs) {
    std::string large(3 * 1024 * 1024 + 5, '\0');
    // The i * 7 part repeats every 256 bytes, so i / 4096 is added to tell blocks apart: byte 0 is
    // 0, while byte 4096 is 28672 + 1, which is 1 in its low eight bits. A part read one block off
    // would therefore not match.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7 + i / 4096);
    const auto readsBack = [&](const UserDefaults& store, const char* where) {
        EXPECT_EQ(store.stringSizeForKey("Picture"), large.size()) << where;
        std::string part(4099, '\0');
        // The start, an offset aligned to no power of two, and the last 4099 bytes, which end
        // exactly at the end of the value.
        for (const std::size_t at : {std::size_t(0), std::size_t(123457), large.size() - 4099}) {
            ASSERT_TRUE(store.copyStringForKey("Picture", at, part.data(), part.size())) << where;
            EXPECT_EQ(part, large.substr(at, part.size())) << where << " at " << at;
        }
        // One byte is left at this offset and two are asked for, so the call fails rather than
        // giving a short copy. A missing key fails even for zero bytes.
        EXPECT_FALSE(store.copyStringForKey("Picture", large.size() - 1, part.data(), 2)) << where;
        EXPECT_FALSE(store.copyStringForKey("Absent", 0, part.data(), 0)) << where;
    };
    {
        UserDefaults store(file());
        store.setObject_forKey(large, "Picture");
        readsBack(store, "unwritten");
        ASSERT_TRUE(store.synchronize());
        readsBack(store, "written");
        EXPECT_EQ(store.stringForKey("Picture"), large);
    }
    {
        UserDefaults store(file());
        // Parts are read before anything has asked for the whole value; the same checks run again
        // after stringViewForKey has.
        readsBack(store, "reopened");
        EXPECT_EQ(store.stringViewForKey("Picture"), large);
        readsBack(store, "read whole");
        store.setObject_forKey(std::string("small"), "Picture");
        ASSERT_TRUE(store.synchronize());
    }
    EXPECT_EQ(UserDefaults(file()).stringForKey("Picture"), "small");
    EXPECT_TRUE(lines.empty());
}

TEST_F(UserDefaultsTest, AStoreThatCannotBeUsedGivesNothingAndOneLogLine) {
    fs::create_directories(dir);
    const fs::path garbage = dir / "defaults.sqlite3";
    const std::string notADatabase(4096, 'x');
    std::ofstream(garbage, std::ios::binary) << notADatabase;
    const fs::path blocker = dir / "plain-file";
    std::ofstream(blocker) << "a file where a directory should be";

    // In turn: a file with foreign content, a path whose parent is a plain file, and an empty
    // path.
    for (const fs::path& path : {garbage, blocker / "defaults.sqlite3", fs::path()}) {
        lines.clear();
        UserDefaults store(path);
        EXPECT_FALSE(store.stringForKey("UserNickname")) << path;
        // Counted after the first read, so the line may come from opening or from reading.
        EXPECT_EQ(lines.size(), 1u) << path;
        store.setObject_forKey(std::string("kept in memory"), "UserNickname");
        EXPECT_EQ(store.stringForKey("UserNickname"), "kept in memory");
        EXPECT_FALSE(store.synchronize()) << path;
    }
    // Checked after the loop, so the failed synchronize is covered as well as the opening.
    std::ifstream in(garbage, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), notADatabase)
        << "an unreadable file is left as it was";
}

}  // namespace
