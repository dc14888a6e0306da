/*
 * Checks how a settings document turns into an AppSettings record, and how that record is then
 * shared. Most tests take the shipped document, alter one spot in memory and build a manager from
 * it, which either yields a full record or throws. The per-key tests are driven by
 * AppSettingsKeys, whose entries pair a name and a block with a pointer to the record's field, so
 * a new entry is covered without a new test. The last tests turn to replacing the record at run
 * time, to threads, and to the two process-wide instances.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "app/AppHelpers.h"
#include "app/AppSettingsManager.h"
#include "app/GlobalSettings.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The settings file shipped beside the executables.
json shippedSettings() {
    // Read anew on each call, so a test may damage its document without affecting the others.
    json out;
    readJsonFile(AppSettingsManager::kFileName, out, VORN_BIN_DIR);
    return out;
}

// A key outside the log block maps to a path such as /Settings/pollingTime, one inside it to
// /Settings/logSettings/log/format.
json::json_pointer pointerOf(const AppSettingsKey& key) {
    return json::json_pointer(std::string(key.inLogBlock ? "/Settings/logSettings/log/" : "/Settings/") +
                              std::string(key.name));
}

// The JSON type name of a field, as the library's type errors spell it.
std::string jsonTypeOf(const AppSettingsKey& key) {
    // The order must follow the alternatives of the field variant, since its index picks the name.
    // A fifth alternative would need an entry here, or the index would run past the end.
    static const char* const names[] = {"number", "boolean", "string", "array"};
    return names[key.field.index()];
}

// A value of the wrong type for a key, and the type name the library reports for it.
std::pair<json, std::string> wrongValueFor(const AppSettingsKey& key) {
    // The number case uses a text, because a boolean would be accepted there as 0 or 1. The
    // reverse doesn't hold: a number is refused for a boolean field. The default branch serves
    // lists.
    switch (key.field.index()) {
        case 0:
            return {json("100"), "string"};
        case 1:
            return {json(1), "number"};
        case 2:
            return {json(5), "number"};
        default:
            return {json("csv"), "string"};
    }
}

// An accepted document gives the empty text, so a caller looking for a message fails when no error
// came.
std::string errorOf(const json& document) {
    try {
        AppSettingsManager manager(document);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

TEST(AppSettingsTest, NewRecordDefaults) {
    const AppSettings s;
    EXPECT_TRUE(s.appendTimeStamp);
    EXPECT_EQ(s.platformVariant, 1);
    // Lists fields by address, so each has to be added by hand; a new field isn't checked until it
    // appears in one of these lists.
    for (const auto* n :
         {&s.displayRefreshTime, &s.pollingTime, &s.graphUpdatePeriod, &s.logFlag, &s.logSyncPeriod,
          &s.logStaticData, &s.isClientSku, &s.platformFamily, &s.processorId, &s.steppingId,
          &s.processorSignature, &s.hostDeviceId, &s.graphicsDeviceId}) {
        EXPECT_EQ(*n, 0);
    }
    for (const bool b : {s.displayGraphPoints, s.loadLogData, s.loadMonitorData, s.loadLogSettings,
                         s.resetControlsOnClose, s.MonHelpStatus}) {
        EXPECT_FALSE(b);
    }
    for (const auto* t :
         {&s.logType, &s.logFormatUserSelection, &s.logFileName, &s.currentLogFilePath, &s.appLogFilePath,
          &s.appLogFileType, &s.logOptionSelection, &s.documentsPath, &s.scriptPath, &s.alertPath, &s.logPath,
          &s.workspacePath, &s.platformDisplayName, &s.platformFamilyName}) {
        EXPECT_TRUE(t->empty());
    }
    EXPECT_TRUE(s.logFormats.empty());
    EXPECT_TRUE(s.logOption.empty());
}

TEST(AppSettingsTest, ShippedFileFillsEveryKey) {
    const json document = shippedSettings();
    const AppSettingsManager manager(std::filesystem::path(VORN_BIN_DIR));
    const AppSettings s = manager.getSettings();
    for (const auto& key : AppSettingsKeys) {
        SCOPED_TRACE(std::string(key.name));
        // Checked first, since at() below would throw on a missing key and end the test without
        // naming it as plainly.
        ASSERT_TRUE(document.contains(pointerOf(key)));
        const json& value = document.at(pointerOf(key));
        // Each entry holds a pointer to a member, and the visitor learns the field's type from it.
        // The JSON value is then converted to that same type before the comparison.
        std::visit(
            [&](auto field) {
                using T = std::remove_reference_t<decltype(s.*field)>;
                EXPECT_EQ(s.*field, value.get<T>());
            },
            key.field);
    }
    EXPECT_GT(s.displayRefreshTime, 0);
    EXPECT_GT(s.pollingTime, 0);
    // The fields the file does not hold keep their defaults.
    EXPECT_EQ(s.platformVariant, 1);
    EXPECT_TRUE(s.documentsPath.empty());
    // The manager also keeps the document it was built from, whole, including members that no
    // field takes.
    EXPECT_EQ(manager.settingsJson(), document);
}

TEST(AppSettingsTest, EachMissingKeyFails) {
    for (const auto& key : AppSettingsKeys) {
        json document = shippedSettings();
        const auto pointer = pointerOf(key);
        // Erases the member from its parent object. Reading it then yields null, which is why the
        // expected message speaks of a wrong type and not of a missing key.
        document.at(pointer.parent_pointer()).erase(std::string(key.name));
        EXPECT_THAT(errorOf(document), HasSubstr("type must be " + jsonTypeOf(key) + ", but is null"))
            << key.name;
    }
}

TEST(AppSettingsTest, EachMistypedKeyFails) {
    for (const auto& key : AppSettingsKeys) {
        json document = shippedSettings();
        const auto [value, actual] = wrongValueFor(key);
        document[pointerOf(key)] = value;
        EXPECT_THAT(errorOf(document), HasSubstr("type must be " + jsonTypeOf(key) + ", but is " + actual))
            << key.name;
    }
}

TEST(AppSettingsTest, StructureErrors) {
    struct Case {
        std::string title;
        json document;
        std::string error;
    };
    json noLog = shippedSettings();
    noLog["Settings"].erase("logSettings");
    json logNotObject = shippedSettings();
    logNotObject["Settings"]["logSettings"]["log"] = json::array();
    json listOfNumbers = shippedSettings();
    // One element of the wrong type refuses the whole list, even though the first one is fine.
    listOfNumbers["Settings"]["logSettings"]["log"]["format"] = json::array({"csv", 1});

    // The messages also depend on the order in which keys are read: without Settings the first
    // failure is a number, without the log block it is a text. A missing or null block acts like
    // an empty one, whereas any other non-object fails at the member access itself.
    const std::vector<Case> cases = {
        {"no Settings", json{{"Other", 1}}, "type must be number, but is null"},
        {"Settings null", json{{"Settings", nullptr}}, "type must be number, but is null"},
        {"Settings not an object", json{{"Settings", 5}},
         "cannot use operator[] with a string argument with number"},
        {"root an array", json::array({1}), "cannot use operator[] with a string argument with array"},
        {"root a text", json("x"), "cannot use operator[] with a string argument with string"},
        {"no log block", noLog, "type must be string, but is null"},
        {"log block not an object", logNotObject, "cannot use operator[] with a string argument with array"},
        {"list with a number", listOfNumbers, "type must be string, but is number"},
    };
    for (const auto& c : cases) EXPECT_THAT(errorOf(c.document), HasSubstr(c.error)) << c.title;
}

TEST(AppSettingsTest, NumberConversions) {
    struct Case {
        std::string key;
        json value;
        std::int32_t expected;
    };
    // Fractions are cut toward zero, so -3.7 gives -3 and 1.5 gives 1. Both ends of the 32-bit
    // range are accepted, and graphUpdatePeriod may be zero or negative.
    const std::vector<Case> cases = {
        {"pollingTime", 100.9, 100},
        {"pollingTime", 7U, 7},
        {"pollingTime", true, 1},
        {"graphUpdatePeriod", -3.7, -3},
        {"graphUpdatePeriod", false, 0},
        {"graphUpdatePeriod", 2147483647, 2147483647},
        {"graphUpdatePeriod", -2147483648LL, -2147483648LL},
        {"displayRefreshTime", 0.5 + 1, 1},
    };
    for (const auto& c : cases) {
        json document = shippedSettings();
        document["Settings"][c.key] = c.value;
        const AppSettings s = AppSettingsManager(document).getSettings();
        // Whatever isn't one of the two named keys is read from displayRefreshTime, so a case for
        // another key needs its own branch.
        const std::int32_t actual = c.key == "pollingTime"         ? s.pollingTime
                                    : c.key == "graphUpdatePeriod" ? s.graphUpdatePeriod
                                                                   : s.displayRefreshTime;
        EXPECT_EQ(actual, c.expected) << c.key << " " << c.value;
    }
}

TEST(AppSettingsTest, RefusedNumbers) {
    struct Case {
        std::string key;
        json value;
        std::string error;
    };
    // Two rules apply. The range rule holds back values that don't fit 32 bits, and the two time
    // settings must also be positive after conversion: 0.9 is above zero but becomes 0 and is
    // refused, as is false.
    const std::vector<Case> cases = {
        {"graphUpdatePeriod", 5000000000LL, "\"graphUpdatePeriod\" is out of range"},
        {"graphUpdatePeriod", 1e300, "\"graphUpdatePeriod\" is out of range"},
        {"graphUpdatePeriod", -2147483649LL, "\"graphUpdatePeriod\" is out of range"},
        {"graphUpdatePeriod", 4294967295ULL, "\"graphUpdatePeriod\" is out of range"},
        {"pollingTime", 0, "\"pollingTime\" must be greater than 0"},
        {"pollingTime", 0.9, "\"pollingTime\" must be greater than 0"},
        {"displayRefreshTime", -100, "\"displayRefreshTime\" must be greater than 0"},
        {"displayRefreshTime", false, "\"displayRefreshTime\" must be greater than 0"},
    };
    for (const auto& c : cases) {
        json document = shippedSettings();
        document["Settings"][c.key] = c.value;
        EXPECT_THAT(errorOf(document), HasSubstr(c.error)) << c.key << " " << c.value;
    }
}

TEST(AppSettingsTest, ExtraMembersIgnored) {
    json document = shippedSettings();
    document["Settings"]["unknownKey"] = "x";
    document["Settings"]["logSettings"]["log"]["another"] = json::array();
    document["Extra"] = 1;
    // Compares whole records, so an extra member that leaked into some field would show.
    EXPECT_EQ(AppSettingsManager(document).getSettings(),
              AppSettingsManager(shippedSettings()).getSettings());
}

TEST(AppSettingsTest, FileErrorsCarryTheLoaderMessage) {
    struct Case {
        std::string title;
        std::string content;  // empty: no file
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing", "", "app_settings.json: does not exist"},
        {"not JSON", "{\"Settings\":", "[json.exception.parse_error"},
        {"null", "null", "Json object is null"},
    };
    for (const auto& c : cases) {
        test::TempFolder folder;
        // Without content no file is written, which makes the missing-file case.
        if (!c.content.empty()) folder.write("app_settings.json", c.content);
        try {
            AppSettingsManager manager(folder.path());
            ADD_FAILURE() << c.title;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.title;
        }
    }
}

TEST(AppSettingsTest, SetSettingsReplacesTheCopyInMemoryOnly) {
    test::TempFolder folder;
    // Works on a copy in a temporary folder, so a manager that did write to disk would not touch
    // the shipped file.
    const auto file = folder.write("app_settings.json", shippedSettings().dump(2));
    const auto before = std::filesystem::last_write_time(file);
    AppSettingsManager manager(folder.path());
    AppSettings changed = manager.getSettings();
    changed.pollingTime = 250;
    changed.logPath = "/home/u/Documents/Vornhome/log/";
    manager.setSettings(changed);
    EXPECT_EQ(manager.getSettings(), changed);
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    // Loads the file again as a second proof: a write within the same clock tick might not show in
    // the modification time, but the changed polling time would.
    EXPECT_EQ(AppSettingsManager(folder.path()).getSettings().pollingTime,
              shippedSettings()["Settings"]["pollingTime"].get<int>());
}

// Readers copy the settings while a writer replaces them; every copy must be one of the two
// whole records, never a mix.
TEST(AppSettingsTest, CopiesAreWholeWhileWritten) {
    AppSettingsManager manager(shippedSettings());
    AppSettings a = manager.getSettings();
    AppSettings b = a;
    // The two texts differ in length and are too long for the string's inner buffer, so replacing
    // them moves heap memory. Each is tied to its own pollingTime, which exposes a copy that took
    // its parts from different records.
    a.logFileName = std::string(200, 'a');
    a.pollingTime = 1;
    b.logFileName = std::string(300, 'b');
    b.pollingTime = 2;
    // The reader may get in before the first write, so the starting record counts as whole too.
    const AppSettings initial = manager.getSettings();
    // Set by the reader thread and only read here after both joins; an assertion is left to the
    // main thread.
    std::atomic<bool> mixed{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) manager.setSettings(i % 2 ? a : b);
    });
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            const AppSettings s = manager.getSettings();
            if (!(s == a || s == b || s == initial)) mixed = true;
        }
    });
    writer.join();
    reader.join();
    EXPECT_FALSE(mixed);
}

TEST(AppSettingsTest, ProcessManagerLoadsFromTheWorkingFolder) {
    const auto previous = std::filesystem::current_path();
    // The folder has to be in place for the first getInstance call, which builds the one instance;
    // no earlier test here makes that call. Once it has returned, the old folder can come back, as
    // later calls hand out the same object.
    std::filesystem::current_path(VORN_BIN_DIR);
    auto& manager = AppSettingsManager::getInstance();
    std::filesystem::current_path(previous);
    EXPECT_EQ(&manager, &AppSettingsManager::getInstance());
    EXPECT_EQ(manager.getSettings(), AppSettingsManager(shippedSettings()).getSettings());
}

TEST(GlobalSettingsTest, StartsWithDefaultsAndKeepsWhatIsSet) {
    auto& global = GlobalSettings::instance();
    EXPECT_EQ(&global, &GlobalSettings::instance());
    // Holds only while nothing in the process has set the record before.
    EXPECT_EQ(global.get(), AppSettings{});
    AppSettings changed;
    changed.isClientSku = 1;
    changed.platformDisplayName = "PELLOR";
    global.set(changed);
    EXPECT_EQ(global.get(), changed);
    // The instance outlives the test, so the defaults are put back; a repeated run in the same
    // process would otherwise fail at its first comparison.
    global.set(AppSettings{});
}

}  // namespace
}  // namespace vorn
