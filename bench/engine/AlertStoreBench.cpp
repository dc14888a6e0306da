// One alert sampling: 20 stored expressions over 200 values (each expression ten conditions over
// its own ten uids), all holding and none holding, through AlertStore::StoreAlertData on a real
// "Vorn.db" with its report open. Figures per sampling: wall time and rows the database wrote,
// against a bare prepared INSERT loop of the same rows (the 20 occurrences and their 200 parameter
// rows) in one transaction, on the same file in the same run.
//
// Usage: alert_store_bench [samplings]

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/AlertStore.h"
#include "engine/VornDatabase.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Together these give uids 1 to 200 and, when everything holds, 20 occurrence rows plus 200
// parameter rows per sampling.
constexpr int kExpressions = 20;
constexpr int kUidsPerExpression = 10;

// Gives every uid the same value, so one argument decides all conditions: "5" fails each ">10"
// test and "50" passes each.
json sampling(const std::string& value) {
    json batch = json::array();
    for (int uid = 1; uid <= kExpressions * kUidsPerExpression; ++uid)
        batch.push_back({{"Key", uid},
                         {"paramValue", value},
                         {"Info", "1765670400000"},
                         {"DateTime", "14/122025 00:00:00.000"},
                         {"Name", "Parameter " + std::to_string(uid)},
                         {"GroupName", "Package"}});
    return batch;
}

// Both figures are averages over one sampling, not totals of the run.
struct Figures {
    double microseconds = 0;
    double rows = 0;
};

// Database must be the connection the store writes through, because SQLite keeps its change
// counter per connection. The counter is read outside the timed span.
Figures measure(vorn::AlertStore& store, sqlite3* database, const json& batch, int samplings) {
    const int changesBefore = sqlite3_total_changes(database);
    const auto start = Clock::now();
    for (int i = 0; i < samplings; ++i) store.StoreAlertData(batch);
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return {elapsed / samplings, double(sqlite3_total_changes(database) - changesBefore) / samplings};
}

// The baseline: the same number of rows through two reused statements, without evaluating any
// expression. Tables and statements are prepared before the clock starts.
Figures bareLoop(sqlite3* database, int samplings) {
    sqlite3_exec(
        database,
        "CREATE TABLE BareOccurrences(TIMESTAMP UNSIGNED BIG, DATETIME TEXT, ROWINDEX INT, LEVEL INT, "
        "ALERTEXPRESSION TEXT, ALERTEXPRESSIONWITHUID TEXT);"
        "CREATE TABLE BareParams(EXPRESSIONINDEX TEXT, DATETIME TEXT,UID TEXT,GROUPNAME TEXT, PARAMNAME "
        "TEXT, VALUE TEXT);",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* occurrence = nullptr;
    sqlite3_stmt* param = nullptr;
    sqlite3_prepare_v2(database, "INSERT INTO BareOccurrences VALUES (?1,?2,?3,?4,?5,?6);", -1, &occurrence,
                       nullptr);
    sqlite3_prepare_v2(database, "INSERT INTO BareParams VALUES (?1,?2,?3,?4,?5,?6);", -1, &param, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers pass temporaries such as
    // std::to_string(e), which are gone before sqlite3_step runs.
    const auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    const int changesBefore = sqlite3_total_changes(database);
    const auto start = Clock::now();
    for (int i = 0; i < samplings; ++i) {
        // One transaction per sampling means one commit for its 220 rows; without it each INSERT
        // would commit by itself and the baseline would mostly measure commits.
        sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr);
        for (int e = 1; e <= kExpressions; ++e) {
            // Bound as text, but the column's declared type gives it numeric affinity, so SQLite
            // stores it as an integer.
            text(occurrence, 1, "1765670400000");
            text(occurrence, 2, "14/122025 00:00:00.000");
            sqlite3_bind_int(occurrence, 3, e);
            sqlite3_bind_int(occurrence, 4, 1);
            text(occurrence, 5, "Expression text " + std::to_string(e));
            text(occurrence, 6, "(50>0)&(50>0)&(50>0)&(50>0)&(50>0)&(50>0)&(50>0)&(50>0)&(50>0)&(50>0)");
            sqlite3_step(occurrence);
            // A stepped statement must be reset before it can be bound and run again for the next
            // row.
            sqlite3_reset(occurrence);
            for (int u = 0; u < kUidsPerExpression; ++u) {
                text(param, 1, std::to_string(e));
                text(param, 2, "14/122025 00:00:00.000");
                // e counts from 1 here, so e = 2, u = 0 gives uid 11 and e = 20, u = 9 gives 200,
                // the same numbering as the sampled batch.
                text(param, 3, std::to_string((e - 1) * kUidsPerExpression + u + 1));
                text(param, 4, "Package");
                text(param, 5, "Parameter " + std::to_string(u));
                text(param, 6, "50");
                sqlite3_step(param);
                sqlite3_reset(param);
            }
        }
        sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    }
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Statements have to be finalized before their connection closes, since sqlite3_close refuses
    // while any remain.
    sqlite3_finalize(occurrence);
    sqlite3_finalize(param);
    // The cast keeps the division fractional. BEGIN and COMMIT change no rows, so 200 samplings
    // count 44000 changes, or 220.0 each.
    return {elapsed / samplings, double(sqlite3_total_changes(database) - changesBefore) / samplings};
}

}  // namespace

int main(int argc, char** argv) {
    // At least one sampling, because the averages divide by this number; text that is not a number
    // reads as 0 and becomes 1.
    const int samplings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    // mkdtemp replaces the X characters in place, so the string must be writable and the path is
    // taken from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "alert-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path folder = pattern;
    {
        // Declared before the store, so the store is destroyed first while its connection still
        // exists.
        vorn::VornDatabase database(folder / "Vorn.db");
        vorn::AlertStore store;
        store.setDatabase(database.connection());
        for (int e = 0; e < kExpressions; ++e) {
            // Joins ten conditions on uids no other expression uses: e = 1 yields
            // ($11$>10)&&($12$>10) and so on up to $20$.
            std::string expression;
            for (int u = 0; u < kUidsPerExpression; ++u) {
                if (u != 0) expression += "&&";
                expression += "($" + std::to_string(e * kUidsPerExpression + u + 1) + "$>10)";
            }
            std::string index;
            store.AddExpressionToAlerts("Expression text " + std::to_string(e + 1) + ",1," + expression,
                                        index);
        }
        // Comes after all expressions are added and before both measured runs, so both work under
        // the same conditions.
        store.HandleAlertsData(folder.string() + "/");
        const Figures none = measure(store, database.connection(), sampling("5"), samplings);
        const Figures all = measure(store, database.connection(), sampling("50"), samplings);
        store.closeReport();
        // Runs last on the same connection, after closeReport, and writes to tables of its own.
        const Figures bare = bareLoop(database.connection(), samplings);
        std::printf("alert sampling, %d expressions over %d values, %d samplings\n", kExpressions,
                    kExpressions * kUidsPerExpression, samplings);
        std::printf("  none holding: %9.1f us  %6.1f rows written\n", none.microseconds, none.rows);
        std::printf("  all holding:  %9.1f us  %6.1f rows written\n", all.microseconds, all.rows);
        std::printf("  bare INSERT loop of the same rows: %9.1f us  %6.1f rows written\n", bare.microseconds,
                    bare.rows);
        // Cost of the store relative to plain inserts: 2.00 means a sampling takes twice as long
        // as writing its rows alone.
        std::printf("  all holding / bare loop: %.2f\n", all.microseconds / bare.microseconds);
    }
    // Follows the inner block, whose end has already destroyed the store and the database that use
    // this folder.
    std::filesystem::remove_all(folder);
    return 0;
}
