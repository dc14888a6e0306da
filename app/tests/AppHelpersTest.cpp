/*
 * Runs the JSON loader and its cache, the number, text and time helpers, and the folder functions
 * against real files, the real clock and the account of the process. Most tests walk a table of
 * cases, and those that need files build them in a TempFolder of their own, so one test's files
 * can't answer another's search. The cache tests also steer file times and the cache's clock,
 * because reuse depends on how old the stamps look. The working directory belongs to the whole
 * process, so the test that moves it puts it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <vector>

#include "app/AppHelpers.h"
#include "app/UserFolders.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::TempFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- readJsonFile ----

struct FileSpec {
    std::string path;  // relative to the search folder; ending in "/" makes a folder
    std::string content;
};

struct ReadJsonCase {
    std::string title;
    std::vector<FileSpec> files;  // created in this order
    std::string name;
    // Matched as a prefix of the message, so the parser's details about position need not be
    // spelled out.
    std::string expectedError;  // empty: success
    json expected;
};

TEST(ReadJsonFileTest, FindsParsesAndReportsErrors) {
    // The search goes through subfolders in sorted path order and the last match wins: a/cfg.json,
    // a/deep/cfg.json, b/cfg.json ends at b, and the top-level cfg.json beats A/cfg.json but loses
    // to zz/cfg.json. A million open brackets must end in an ordinary error, while exactly 1000
    // levels still load.
    const std::vector<ReadJsonCase> cases = {
        {"top-level file", {{"cfg.json", R"({"a":1})"}}, "cfg.json", "", json{{"a", 1}}},
        {"missing", {{"other.json", "{}"}}, "cfg.json", "cfg.json: does not exist", {}},
        {"empty name", {{"other.json", "{}"}}, "", ": does not exist", {}},
        {"folder of that name", {{"cfg.json/", ""}}, "cfg.json", "cfg.json: not readable", {}},
        {"not JSON", {{"cfg.json", "{\"a\":"}}, "cfg.json", "[json.exception.parse_error", {}},
        {"empty file", {{"cfg.json", ""}}, "cfg.json", "[json.exception.parse_error", {}},
        {"comments refused",
         {{"cfg.json", "{\"a\":1} // note"}},
         "cfg.json",
         "[json.exception.parse_error",
         {}},
        {"JSON null", {{"cfg.json", " null "}}, "cfg.json", "Json object is null", {}},
        {"nested too deep",
         {{"cfg.json", R"({"a":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}"}},
         "cfg.json",
         "cfg.json: arrays and objects nest deeper than 1000 levels",
         {}},
        {"nested to the bound",
         {{"cfg.json", std::string(1000, '[') + std::string(1000, ']')}},
         "cfg.json",
         "",
         json::parse(std::string(1000, '[') + std::string(1000, ']'))},
        {"subfolder after the top-level file wins",
         {{"zz/cfg.json", R"({"from":"zz"})"}, {"cfg.json", R"({"from":"top"})"}},
         "cfg.json",
         "",
         json{{"from", "zz"}}},
        {"last of the sorted walk wins whatever the creation order",
         {{"b/cfg.json", R"({"from":"b"})"},
          {"a/cfg.json", R"({"from":"a"})"},
          {"a/deep/cfg.json", R"({"from":"a/deep"})"}},
         "cfg.json",
         "",
         json{{"from", "b"}}},
        {"top-level file after a subfolder in name order wins",
         {{"A/cfg.json", R"({"from":"A"})"}, {"cfg.json", R"([1])"}},  // "A" sorts before "cfg.json"
         "cfg.json",
         "",
         json::array({1})},
        {"name compared whole",
         {{"xcfg.json", "{}"}, {"cfg.json.bak", "{}"}},
         "cfg.json",
         "cfg.json: does not exist",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Built inside the loop: files left from an earlier case would otherwise be found by the
        // search.
        TempFolder folder;
        for (const auto& f : c.files) {
            // Only the trailing slash tells a folder from a file, and the content is ignored for a
            // folder.
            if (f.path.ends_with('/'))
                folder.makeFolder(f.path);
            else
                folder.write(f.path, f.content);
        }
        json out;
        if (c.expectedError.empty()) {
            EXPECT_EQ(readJsonFile(c.name, out, folder.path()), 0);
            EXPECT_EQ(out, c.expected);
        } else {
            try {
                readJsonFile(c.name, out, folder.path());
                // Reached only if the call returns. The macro records a failure without throwing,
                // so the handler below doesn't swallow it.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), StartsWith(c.expectedError));
            }
        }
    }
}

TEST(ReadJsonFileTest, SymbolicLinkToFolderIsNotFollowed) {
    TempFolder folder;
    folder.write("real/cfg.json", R"({"from":"real"})");
    std::filesystem::create_directory_symlink(folder.path() / "real", folder.path() / "zlink");
    // This link leads back to the root, so a walk that followed links would enter
    // real/loop/real/loop and so on instead of ending after the one real file.
    std::filesystem::create_directory_symlink(folder.path(), folder.path() / "real" / "loop");
    json out;
    readJsonFile("cfg.json", out, folder.path());
    EXPECT_EQ(out, json({{"from", "real"}}));
}

// ---- JsonFileCache ----

// Files and folders of the fixture look an hour old, and the cache's clock runs an hour ahead, so
// its stamps are settled; any later change sets a modification time of now, which differs.
class JsonFileCacheTest : public ::testing::Test {
  protected:
    // Call this after the files are in place, since adding or removing an entry sets its folder's
    // modification time to now. Folders are aged as well as files, because a changed folder is
    // what reveals a new or removed match.
    void age() const {
        const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        std::filesystem::last_write_time(folder.path(), past);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
            std::filesystem::last_write_time(entry.path(), past);
    }

    TempFolder folder;
    JsonFileCache cache{[] { return std::chrono::system_clock::now() + std::chrono::hours(1); }};
};

TEST_F(JsonFileCacheTest, KeepsTheDocumentUntilTheFileOrItsSearchChanges) {
    folder.write("cfg.json", R"({"from":"top"})");
    folder.write("x/other.json", "{}");
    age();
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"from", "top"}}));
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"from", "top"}}));
    folder.write("unrelated.txt", "");  // walked again, the same file found: not parsed
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"from", "top"}}));
    // Four reads so far would be wrong to count as four parses: the first read parsed, and the
    // later ones reused its document even after the folder had changed.
    EXPECT_EQ(cache.parses(), 1u);

    folder.write("cfg.json", R"({"from":"top, edited"})");  // the file itself
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"from", "top, edited"}}));
    // Moves the stamps back an hour before the next change. Two writes in quick succession could
    // otherwise share a clock tick and leave equal stamps.
    age();
    folder.write("x/cfg.json", R"({"from":"x"})");  // a later match in a folder walked before
    // x/cfg.json sorts after the top-level file, so the new file takes over although the one
    // parsed before is untouched.
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"from", "x"}}));
    age();
    folder.write("y/cfg.json", R"({"from":"y"})");  // in a new folder
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"from", "y"}}));
    age();
    // Removes the file the cached document came from. Only the stamp of folder y shows it, and the
    // answer must fall back to x/cfg.json.
    std::filesystem::remove(folder.path() / "y" / "cfg.json");
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"from", "x"}}));
    EXPECT_EQ(cache.read("other.json", folder.path()), json::object());  // another name
    // After the first parse come one each for the edit (2), x (3), y (4), x again once y's file is
    // gone (5), and other.json (6).
    EXPECT_EQ(cache.parses(), 6u);
    EXPECT_EQ(cache.read("other.json", folder.path()), json::object());
    EXPECT_EQ(cache.parses(), 6u);
}

TEST_F(JsonFileCacheTest, AnswersAsReadJsonFileAndKeepsNoFailure) {
    // The file does not exist yet. This failure must not be remembered, or the reads below would
    // repeat it after the file appears.
    EXPECT_THROW(cache.read("cfg.json", folder.path()), std::runtime_error);
    folder.write("cfg.json", R"({"a":)");
    age();
    try {
        cache.read("cfg.json", folder.path());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("[json.exception.parse_error"));
    }
    // The broken text was found but left no document behind, so the next read has to parse the new
    // content.
    folder.write("cfg.json", R"({"a":1})");
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"a", 1}}));
}

TEST(JsonFileCacheClockTest, ReadsAFileThatJustChangedAgainEveryTime) {
    // Its stamps are younger than two seconds on the real clock: a change within the same clock
    // tick would not show in them.
    TempFolder folder;
    folder.write("cfg.json", R"({"a":1})");
    JsonFileCache cache;
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"a", 1}}));
    EXPECT_EQ(cache.read("cfg.json", folder.path()), json({{"a", 1}}));
    EXPECT_EQ(cache.parses(), 2u);
}

// ---- JSON numbers ----

TEST(JsonInt32Test, NumbersFitOrAreRefused) {
    struct Case {
        json value;
        JsonBooleans booleans;
        std::optional<std::int32_t> expected;
    };
    // Fractions are cut toward zero before the range counts: 2147483647.9 becomes 2147483647 and
    // fits, while 2147483648.0 is one too many. 4294967295 must be refused rather than wrap to -1,
    // and NaN has no integer value at all.
    const std::vector<Case> cases = {
        {1500.0, JsonBooleans::Refused, 1500},
        {-2.9, JsonBooleans::Refused, -2},
        {2147483647.9, JsonBooleans::Refused, 2147483647},
        {2147483648.0, JsonBooleans::Refused, std::nullopt},
        {-2147483649LL, JsonBooleans::Refused, std::nullopt},
        {4294967295ULL, JsonBooleans::Refused, std::nullopt},
        {std::nan(""), JsonBooleans::Refused, std::nullopt},
        {7U, JsonBooleans::Refused, 7},
        {true, JsonBooleans::AsNumbers, 1},
        {false, JsonBooleans::AsNumbers, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonInt32(c.value, c.booleans), c.expected) << c.value;
    // A number that doesn't fit gives an empty optional, but a value of another type throws. A
    // boolean belongs to this second group only when the caller refuses booleans.
    for (const json& other : {json(true), json("5"), json(nullptr), json::array({1})}) {
        try {
            jsonInt32(other, JsonBooleans::Refused);
            ADD_FAILURE() << other;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("type must be number, but is ") + other.type_name());
        }
    }
}

// ---- GetAllFilesInDir ----

TEST(GetAllFilesInDirTest, ListsSavedFilesByExtension) {
    TempFolder folder;
    // Extensions count in either case, as run.CSV and x.Html show. The folder sub.json is left out
    // despite its name, and the file inside it shows that the listing doesn't descend.
    for (const char* name : {"run.CSV", "b.json", "c.html", "notes.txt", "noext", "x.Html"})
        folder.write(name, "x");
    folder.makeFolder("sub.json");
    folder.write("sub.json/inner.csv", "x");

    // The kind is copied to "Key" and doesn't filter the list, so even an unknown or empty one
    // gets the same four names, sorted.
    for (const std::string kind : {"log", "workspace", "unknown-kind", ""}) {
        json out;
        GetAllFilesInDir(folder.path().string() + "," + kind, out);
        EXPECT_EQ(out["Key"], kind);
        EXPECT_EQ(out["List"], json({"b.json", "c.html", "run.CSV", "x.Html"})) << kind;
    }
}

TEST(GetAllFilesInDirTest, AFolderWithoutSavedFilesGivesNoList) {
    TempFolder folder;
    json out;
    GetAllFilesInDir(folder.path().string() + ",script", out);
    // Comparing the dumped text proves that "List" is absent, not merely empty or null. A reader
    // of this result has to test for the member first.
    EXPECT_EQ(out.dump(), R"({"Key":"script"})");
    folder.write("notes.txt", "x");
    folder.makeFolder("sub.csv");
    GetAllFilesInDir(folder.path().string() + ",log", out);
    EXPECT_EQ(out.dump(), R"({"Key":"log"})");
}

TEST(GetAllFilesInDirTest, Errors) {
    TempFolder folder;
    const std::string dir = folder.path().string();
    // The text is split at commas and must give exactly two parts. A trailing comma adds an empty
    // third one, as in "dir,log,", and the empty text gives too few; "dir," passes, as the listing
    // test shows with its empty kind.
    for (const std::string& args :
         {dir, dir + ",log,extra", std::string(), dir + ",log,", std::string(",,")}) {
        json out;
        try {
            GetAllFilesInDir(args, out);
            ADD_FAILURE() << "no error for " << args;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Argument size is not equal to 2") << args;
        }
    }
    json out;
    // With two proper arguments, a folder that doesn't exist surfaces as the library's own
    // exception type instead of the argument message.
    EXPECT_THROW(GetAllFilesInDir(dir + "/missing,log", out), std::filesystem::filesystem_error);
}

TEST(SavedFileKindTest, HeaderWordOnFirstLine) {
    TempFolder folder;
    struct Case {
        std::string content;
        std::string kind;
        bool matches;
    };
    // The word may stand anywhere in the first line, such as after the html tag in the alert case.
    // For a log, Date has to come before Time, in either the comma form or the table-cell form.
    const std::vector<Case> cases = {
        {"{\"KeshWorkSpace\":{}}\n", "workspace", true},
        {"KeshScript,1\n", "script", true},
        {"<html>Vorn Alert report\n", "alert", true},
        {"Date,Time,CPU_POWER\n1,2,3\n", "log", true},
        {"<tr><th>Date</th><th>Time</th></tr>\n", "log", true},
        {"Time,Date\n", "log", false},
        {"first\nKeshScript\n", "script", false},  // only the first line counts
        {"KeshScript\n", "workspace", false},
        {"KeshScript\n", "other", false},
        {"", "log", false},
    };
    for (const auto& c : cases) {
        const auto file = folder.write("f.txt", c.content);
        EXPECT_EQ(isSavedFileOfKind(file, c.kind), c.matches) << c.kind << ": " << c.content;
    }
    // A file that can't be opened simply doesn't match; the call doesn't throw. An unknown kind
    // has no header words, so nothing can match it either.
    EXPECT_FALSE(isSavedFileOfKind(folder.path() / "missing.csv", "log"));
    EXPECT_TRUE(savedFileHeaderWords("unknown").empty());
}

// ---- Texts ----

TEST(ReplaceAllTest, Table) {
    struct Case {
        std::string text, pattern, replacement, expected;
    };
    // The scan goes on behind the inserted text, so a replacement that contains the pattern can't
    // feed itself: in abab each ab turns into abab once, giving eight characters. In aaaa the
    // matches at 0 and 2 don't overlap, which leaves bb.
    const std::vector<Case> cases = {
        {"aXa", "a", "aa", "aaXaa"},  // each occurrence doubled once, and the call ends
        {"C:\\a\\b", "\\", "/", "C:/a/b"},
        {"abc", "", "x", "abc"},  // empty pattern: unchanged
        {"", "a", "b", ""},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "abc", "", ""},
        {"abab", "ab", "abab", "abababab"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        replaceAll(text, c.pattern, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " " << c.pattern << " " << c.replacement;
    }
}

TEST(ReplaceAllCopyTest, Table) {
    struct Case {
        std::string text, pattern, replacement, expected;
    };
    // Unlike replaceAll, a match may begin in inserted text and end in old text: abb first becomes
    // aab, then the second a and the b match, giving aaa. A match lying wholly within the inserted
    // text doesn't count, so a with aa stops at aa. Swapping the two functions would change such
    // results.
    const std::vector<Case> cases = {
        {"aXa", "a", "b", "bXb"},       {"aaa", "aa", "b", "ba"},
        {"abb", "ab", "aa", "aaa"},   // resumes one character after the match start
        {"aXa", "a", "ba", "baXba"},  // replacement holds the pattern past its start: still ends
        {"ab", "ab", "xabab", "xabab"}, {"abc", "", "x", "abc"},
        {"a", "a", "aa", "aa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaceAllCopy(c.text, c.pattern, c.replacement), c.expected)
            << c.text << " " << c.pattern << " " << c.replacement;
    }
}

TEST(GetMapKeysTest, KeysInOrder) {
    const std::map<int, std::string> map = {{3, "c"}, {-1, "a"}, {7, "z"}};
    EXPECT_EQ(getMapKeys(map), (std::set<int>{-1, 3, 7}));
    EXPECT_TRUE(getMapKeys(std::map<int, int>{}).empty());
}

// ---- Time ----

TEST(TimeTextTest, MillisecondsFollowTheFormat) {
    using namespace std::chrono;
    // A whole second, so the milliseconds come from the case's offset alone.
    const auto second = sys_seconds{seconds{1'800'000'000}};
    struct Case {
        milliseconds offset;
        std::string suffix;
    };
    // The digits are padded to three, so 7 reads 007 and 45 reads 045; without the zeros, 7 and
    // 700 milliseconds could not be told apart by position.
    for (const auto& c :
         {Case{milliseconds(7), "007"}, Case{milliseconds(0), "000"}, Case{milliseconds(999), "999"},
          Case{milliseconds(45), "045"}, Case{milliseconds(120), "120"}}) {
        const auto when = time_point_cast<system_clock::duration>(second + c.offset);
        // Both sides go through local time, which keeps the test independent of the machine's time
        // zone.
        EXPECT_EQ(formatTimeWithMilliseconds("%H:%M:%S:", when),
                  formatLocalTime("%H:%M:%S:", second) + c.suffix);
    }
    EXPECT_EQ(formatTimeWithMilliseconds("", second), "000");
}

TEST(TimeTextTest, FormatsLocalTime) {
    using namespace std::chrono;
    const auto when = sys_seconds{seconds{1'800'000'000}};
    const std::time_t t = system_clock::to_time_t(when);
    std::tm fields{};
    // The expected text comes from the C library with the same time zone, so no zone is written
    // into the test.
    ASSERT_NE(localtime_r(&t, &fields), nullptr);
    char expected[64];
    ASSERT_GT(std::strftime(expected, sizeof expected, "%F_%T", &fields), 0U);
    EXPECT_EQ(formatLocalTime("%F_%T", when), expected);
    // strftime returns 0 for an empty text as well as for a buffer that is too small, so a helper
    // that only enlarged its buffer on 0 would not finish here.
    EXPECT_EQ(formatLocalTime("", when), "");
    const auto fieldsBack = getLocalTime(t);
    ASSERT_TRUE(fieldsBack.has_value());
    EXPECT_EQ(fieldsBack->tm_year, fields.tm_year);
    // A format whose text is longer than the first buffer still comes out whole.
    const std::string longFormat(500, 'x');
    // 500 letters and a four-digit year make 504.
    EXPECT_EQ(formatLocalTime(longFormat + "%Y", when).size(), 504U);
}

TEST(TimeTextTest, CurrentTimeAndEpoch) {
    using namespace std::chrono;
    // Readings before and after the call bracket the epoch, so the test needs no fixed clock.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t epoch = 0;
    const std::string text = getTimeWithMillisecondsAndEpoch("%S.", epoch);
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(epoch, before);
    EXPECT_LE(epoch, after);
    ASSERT_EQ(text.size(), 6U);  // two-digit second, the dot, three digits
    // Adding 1000 and dropping the first digit pads the remainder: 45 becomes 1045, then 045.
    // Equality holds only if the text and the epoch come from one reading of the clock.
    EXPECT_EQ(text.substr(3), std::to_string(1000 + epoch % 1000).substr(1));
    EXPECT_EQ(getCurrentTimeString("%Y").size(), 4U);
    EXPECT_EQ(getTimeWithMilliseconds("").size(), 3U);
}

// ---- Folders and user ----

TEST(FoldersTest, ExecutablePathIsTheBinaryFolder) {
    const std::string path = getExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
    // Joining with an empty name adds the trailing slash, which path comparison counts as an
    // element of its own. Callers can then append a bare file name directly.
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::canonical("/proc/self/exe").parent_path() / "");
}

TEST(FoldersTest, SetCurrentDirectory) {
    TempFolder folder;
    const auto previous = std::filesystem::current_path();
    setCurrentDirectory(folder.path().string());
    // Both sides are resolved, because the system reports the working directory without symbolic
    // links while the temporary folder's path may contain some.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(folder.path()));
    setCurrentDirectory((folder.path() / "missing").string());  // not checked, nothing changes
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(folder.path()));
    // Goes back before the TempFolder leaves scope, so that later tests don't run from this
    // folder.
    setCurrentDirectory(previous.string());
}

TEST(FoldersTest, UserNameAndDocuments) {
    // The expected name and home folder come from the account database for the effective user, not
    // from environment variables such as HOME.
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(getUserName(), account->pw_name);
    const std::string documents = getUserDocumentsFolder();
    EXPECT_THAT(documents, StartsWith(account->pw_dir));
    EXPECT_THAT(documents, ::testing::EndsWith("/Documents/"));
}

}  // namespace
}  // namespace vorn
