/*
 * Keeps the alert list, its occurrences and the values behind an occurrence in three SQLite
 * tables, and checks the list against each sampling. setDatabase has to come first, as it creates
 * the tables. Adding and updating read an expression whole before storing it; StoreAlertData then
 * evaluates the stored rows, records those that hold, and passes their values through the
 * parameter table to the report. GetAlertSummary adds up new occurrences in memory. The
 * occurrences and that summary change together under occurrencesMutex_, and the row index ties
 * list, occurrences and report together.
 */
#include "engine/AlertStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/AlertExpression.h"
#include "engine/AlertStoreSql.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {

using nlohmann::json;
using namespace alertsql;

namespace {

// A text as a JSON string, as the JSON library writes it in a strict dump: a text that is not
// UTF-8 fails as the dump of a whole document holding it does.
void appendStrictJsonString(std::string& out, const std::string& text) {
    // Printable ASCII without a quote or backslash needs no escape and is copied between quotes,
    // an empty text included. A byte of a multibyte character fails the range test whether char is
    // signed or not, so it goes to the library's dump, which throws on text that is not UTF-8.
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += json(text).dump();
}

}  // namespace

AlertStore::AlertStore() = default;

// The connection itself is not closed here: detach just lets go of it, and closing it is left to
// its owner.
AlertStore::~AlertStore() {
    detach();
}

const char* AlertStore::tableName(Table table) {
    switch (table) {
        case Table::Expressions:
            return kTable1;
        case Table::Occurrences:
            return kTable2;
        default:
            return kTable3;
    }
}

// The old statements belong to the old connection, so they go before the new one is set. The alert
// tables of the new database are dropped and made again, so rows it held are lost. A null database
// is refused, but after the old one has been let go.
void AlertStore::setDatabase(sqlite3* database) {
    detach();
    database_ = database;
    CreateAlertTables();
}

// The statements are cleared while their connection is still set, since SQLite does not close a
// connection that has unfinalized statements. An open report is closed without its summary, so
// closeReport has to run before this for a complete one.
void AlertStore::detach() noexcept {
    statements_.clear();
    closeReportFile();
    database_ = nullptr;
}

// A null result means there is no usable statement. The methods here that change rows turn it into
// an exception; those that read return with nothing.
sqlite3_stmt* AlertStore::statement(const char* sql) {
    return statements_.get(database_, sql, "the alert store has no database");
}

// For statements that take no values and give no rows; `failure` is the whole message of the
// exception in both cases.
void AlertStore::execute(const char* sql, const char* failure) {
    sqlite3_stmt* prepared = statement(sql);
    if (prepared == nullptr) throw std::runtime_error(failure);
    Use use(prepared);
    if (!stepDone(prepared)) throw std::runtime_error(failure);
}

// The result of a drop is ignored; a failed create is what throws. rowCounter_ keeps its value, so
// indices go on from the last one even though the list is now empty.
void AlertStore::CreateAlertTables() {
    if (database_ == nullptr) throw std::runtime_error("the alert store has no database");
    for (const char* drop : {kDrop1, kDrop2, kDrop3})
        sqlite3_exec(database_, drop, nullptr, nullptr, nullptr);
    // The reasons are keyed by row index and mean nothing once the rows are gone.
    leftOut_.clear();
    {
        const std::lock_guard occurrences(occurrencesMutex_);
        forgetSummaryLocked();
    }
    for (const char* create : {kCreate1, kCreate2, kCreate3, kCreateIndex1}) {
        if (sqlite3_exec(database_, create, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("Error in creating table: ") + sqlite3_errmsg(database_));
    }
}

// The transaction object spans the whole call, so the changes made by `work` share one commit
// instead of one each.
void AlertStore::inOneCommit(const std::function<void()>& work) {
    if (database_ == nullptr) throw std::runtime_error("the alert store has no database");
    const Transaction transaction(database_);
    work();
}

// The mutex is taken for the occurrences alone: StoreAlertData already holds it when LogAlertData
// empties the parameter table through here. The summary is forgotten after the delete has
// succeeded, so if that throws, the summary still matches the rows.
void AlertStore::deleteAllRows(Table table) {
    const char* sql = table == Table::Expressions ? kEmpty1 : table == Table::Occurrences ? kEmpty2 : kEmpty3;
    std::unique_lock occurrences(occurrencesMutex_, std::defer_lock);
    if (table == Table::Occurrences) occurrences.lock();
    execute(sql, "Error in deleting all rows from table");
    if (table == Table::Occurrences) forgetSummaryLocked();
    if (table == Table::Expressions) leftOut_.clear();
}

// Display text, level and uid expression together make a duplicate; the row index is not compared.
// The same expression at another level is therefore a different row.
bool AlertStore::expressionExists(const AlertRow& row) {
    sqlite3_stmt* prepared = statement(kExpressionExists);
    if (prepared == nullptr) return false;
    Use use(prepared);
    bindText(prepared, 1, row.expression);
    sqlite3_bind_int(prepared, 2, row.level);
    bindText(prepared, 3, row.expressionWithUid);
    return sqlite3_step(prepared) == SQLITE_ROW;
}

void AlertStore::insertRow(const AlertRow& row, bool refuseDuplicate) {
    if (refuseDuplicate && expressionExists(row)) throw std::runtime_error("Row Already exist in the table");
    // Indices only grow, so a removed row's index is never handed out again while a later row
    // still holds the next one.
    if (rowCounter_ == INT32_MAX) throw std::runtime_error("Error in inserting a row into table");
    // The counter moves on after the insert has succeeded. With the counter at 7 the row gets 8;
    // if the insert fails, the counter stays 7 and the next try uses 8 again.
    const std::int32_t index = rowCounter_ + 1;
    sqlite3_stmt* prepared = statement(kInsertExpression);
    if (prepared == nullptr) throw std::runtime_error("Error in inserting a row into table");
    Use use(prepared);
    sqlite3_bind_int(prepared, 1, index);
    sqlite3_bind_int(prepared, 2, row.level);
    bindText(prepared, 3, row.expression);
    bindText(prepared, 4, row.expressionWithUid);
    if (!stepDone(prepared)) throw std::runtime_error("Error in inserting a row into table");
    rowCounter_ = index;
}

void AlertStore::updateRow(const AlertRow& row, std::int32_t rowIndex) {
    if (row.expression.empty()) throw std::runtime_error("Expression is null");
    // The row being updated is not left out of the search, so an update that changes nothing finds
    // that row itself and is refused.
    if (expressionExists(row)) throw std::runtime_error("Updated row Already exist in the table");
    sqlite3_stmt* prepared = statement(kUpdateExpression);
    if (prepared == nullptr) throw std::runtime_error("Error in updating a row in table");
    Use use(prepared);
    bindText(prepared, 1, row.expression);
    sqlite3_bind_int(prepared, 2, row.level);
    bindText(prepared, 3, row.expressionWithUid);
    sqlite3_bind_int(prepared, 4, rowIndex);
    if (!stepDone(prepared)) throw std::runtime_error("Error in updating a row in table");
    // An index past the list, or of a removed row, changes nothing: that is no update.
    if (sqlite3_changes(database_) == 0) throw std::runtime_error("Row does not exist in the table");
    // The row now holds an expression that was read whole, so the reason it was left out of alerts
    // no longer applies.
    leftOut_.erase(rowIndex);
}

// An index that names no row is no error: nothing is deleted and the caller gets its usual reply.
void AlertStore::deleteRow(std::int32_t rowIndex) {
    sqlite3_stmt* prepared = statement(kDeleteExpression);
    if (prepared == nullptr) throw std::runtime_error("Error in deleting a rows from table");
    Use use(prepared);
    sqlite3_bind_int(prepared, 1, rowIndex);
    if (!stepDone(prepared)) throw std::runtime_error("Error in deleting a rows from table");
    leftOut_.erase(rowIndex);
}

void AlertStore::insertParamRow(const AlertParamRow& row) {
    // Index and uid are bound as text both in the search and in the insert, so the two statements
    // compare and store the same form.
    const std::string index = std::to_string(row.rowIndex);
    const std::string uid = std::to_string(row.uid);
    if (sqlite3_stmt* exists = statement(kParamExists)) {
        Use use(exists);
        bindText(exists, 1, index);
        bindText(exists, 2, uid);
        bindText(exists, 3, row.dateTime);
        // The value is the fourth parameter here but the sixth in the insert below; the two orders
        // must be kept apart when a column is added.
        bindText(exists, 4, row.value);
        bindText(exists, 5, row.group);
        bindText(exists, 6, row.name);
        if (sqlite3_step(exists) == SQLITE_ROW) throw std::runtime_error("Row Already exist in the table3");
    }
    sqlite3_stmt* prepared = statement(kInsertParam);
    if (prepared == nullptr) throw std::runtime_error("Error in inserting a row into table3");
    Use use(prepared);
    bindText(prepared, 1, index);
    bindText(prepared, 2, uid);
    bindText(prepared, 3, row.dateTime);
    bindText(prepared, 4, row.group);
    bindText(prepared, 5, row.name);
    bindText(prepared, 6, row.value);
    if (!stepDone(prepared)) throw std::runtime_error("Error in inserting a row into table3");
}

// Takes exactly three fields: display expression, level, uid expression. Each is checked before
// the insert, so a refused request leaves the list and the counter as they were. The reply is the
// index of the new row.
void AlertStore::AddExpressionToAlerts(const std::string& args, std::string& output) {
    const auto fields = splitFields(args);
    if (fields.size() != 3) throw std::invalid_argument("Invalid argument");
    AlertRow row;
    row.expression = fields[0];
    row.level = alertLevel(fields[1]);
    row.expressionWithUid = fields[2];
    // Read whole here as the sampler reads it: an expression it cannot read is refused, not stored.
    const AlertExpression readable(row.expressionWithUid);
    insertRow(row);
    output = std::to_string(rowCounter_);
}

void AlertStore::addLeftOutExpression(const std::string& expression, std::int32_t level,
                                      const std::string& reason, std::string& output) {
    // Kept as the workspace had it, a copy of another row too: a save writes every row it read.
    insertRow({level, expression, ""}, false);
    // insertRow has just set rowCounter_ to the index of this row. The empty uid expression is
    // what keeps the row out of evaluation; the reason is kept in memory and listed as "Status".
    leftOut_[rowCounter_] = reason;
    output = std::to_string(rowCounter_);
}

void AlertStore::RemoveExpressionFromAlerts(std::int32_t rowIndex, std::string& output) {
    deleteRow(rowIndex);
    output = std::to_string(rowIndex);
}

// The fields are those of an added row, followed by the index of the row to change. All four are
// read before updateRow runs, so a bad index or level changes nothing.
void AlertStore::UpdateExpressionInAlerts(const std::string& args, std::string& output) {
    if (args.empty()) throw std::invalid_argument("Invalid argument");
    const auto fields = splitFields(args);
    if (fields.size() != 4) throw std::invalid_argument("Invalid argument");
    AlertRow row;
    row.expression = fields[0];
    row.level = alertLevel(fields[1]);
    row.expressionWithUid = fields[2];
    const AlertExpression readable(row.expressionWithUid);
    const std::int32_t rowIndex = alertRowIndex(fields[3]);
    updateRow(row, rowIndex);
    const json reply{{"AlertExpression", row.expression},
                     {"AlertExpressionWithUID", row.expressionWithUid},
                     {"Level", row.level},
                     {"RowIndex", std::to_string(rowIndex)}};
    output = reply.dump();
}

// Runs once per sampling: collects time and values, reads the alert list, then evaluates and
// stores row by row. If `values` is no array, no uid has a value, so no condition holds and
// nothing is stored.
void AlertStore::StoreAlertData(const json& values) {
    sqlite3_stmt* read = statement(kReadExpressions);
    if (read == nullptr) return;
    // The sampling's time: the last element that carries it wins.
    std::string timeStamp;
    std::string dateTime;
    // The first element of each uid gives its value.
    std::unordered_map<std::int32_t, const json*> byUid;
    if (values.is_array()) {
        for (const json& element : values) {
            if (!element.is_object()) continue;
            if (const auto info = element.find("Info"); info != element.end() && info->is_string())
                timeStamp = info->get<std::string>();
            if (const auto date = element.find("DateTime"); date != element.end() && date->is_string())
                dateTime = date->get<std::string>();
            // The time was taken above this check, so an element without a key can still supply
            // it.
            const auto key = element.find("Key");
            if (key == element.end()) continue;
            // emplace keeps the entry already there: if uid 5 comes first with "80" and again with
            // "95", its conditions see "80". The map points into `values`, which outlives it.
            if (const auto uid = numbers::wholeJson(*key, INT32_MIN, INT32_MAX))
                byUid.emplace(static_cast<std::int32_t>(*uid), &element);
        }
    }
    const AlertExpression::ValueLookup lookup = [&byUid](std::int32_t uid) -> std::optional<std::string> {
        const auto it = byUid.find(uid);
        if (it == byUid.end()) return std::nullopt;
        const auto value = it->second->find("paramValue");
        if (value == it->second->end()) return std::nullopt;
        // A value that is not a string throws here. That happens inside the try block of the row
        // being evaluated, so the other rows go on.
        return value->get<std::string>();
    };

    // Rows are read first, so the statements of the occurrences never run inside the read.
    struct Stored {
        std::int32_t rowIndex;
        std::int32_t level;
        std::string expression;
        std::string expressionWithUid;
    };
    std::vector<Stored> rows;
    {
        Use use(read);
        while (sqlite3_step(read) == SQLITE_ROW)
            rows.push_back({sqlite3_column_int(read, 0), sqlite3_column_int(read, 1), columnText(read, 2),
                            columnText(read, 3)});
    }
    // One transaction per sampling, and no summary read until all of it is stored. Each row is
    // evaluated and stored on its own: a row that cannot be read or stored costs no other row, and
    // what it stored before its failure is taken back.
    const std::lock_guard occurrences(occurrencesMutex_);
    // Declared after the lock and so destroyed before it: the transaction has ended by the time
    // GetAlertSummary can take the mutex.
    const Transaction transaction(database_);
    for (const Stored& row : rows) {
        // A row left out of alerts names no parameter and never holds.
        if (row.expressionWithUid.empty()) continue;
        // Tells the handler which clean-up applies. It stays false for an expression that cannot
        // be read and when the savepoint cannot be opened; in the second case the row is stored
        // all the same.
        bool saved = false;
        try {
            const AlertExpression expression(row.expressionWithUid);
            if (!expression.holds(lookup)) continue;
            saved = sqlite3_exec(database_, "SAVEPOINT alert_row", nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_stmt* insert = statement(kInsertOccurrence);
            if (insert == nullptr) throw std::runtime_error("Error in inserting a row into table2");
            {
                Use use(insert);
                bindText(insert, 1, timeStamp);
                bindText(insert, 2, dateTime);
                sqlite3_bind_int(insert, 3, row.rowIndex);
                sqlite3_bind_int(insert, 4, row.level);
                bindText(insert, 5, row.expression);
                bindText(insert, 6, expression.substituted(lookup));
                if (!stepDone(insert)) throw std::runtime_error("Error in inserting a row into table2");
            }
            // The order matters: this fills the parameter table for the one occurrence, and
            // LogAlertData writes those rows to the report and empties the table for the next.
            EvaluateExpression(row.expressionWithUid, values, row.rowIndex);
            LogAlertData(row.level);
            if (saved) sqlite3_exec(database_, "RELEASE alert_row", nullptr, nullptr, nullptr);
        } catch (const std::exception&) {
            if (saved) {
                // ROLLBACK TO undoes the occurrence and its parameter rows but leaves the
                // savepoint itself open, so the RELEASE after it is needed to take it off SQLite's
                // stack.
                sqlite3_exec(database_, "ROLLBACK TO alert_row", nullptr, nullptr, nullptr);
                sqlite3_exec(database_, "RELEASE alert_row", nullptr, nullptr, nullptr);
            } else {
                // No parameter row of a failed occurrence may reach the next one's report rows.
                sqlite3_exec(database_, kEmpty3, nullptr, nullptr, nullptr);
            }
        }
    }
}

// Decides nothing about the alert: it stores the values behind an occurrence that is already known
// to hold. Any exception reaches StoreAlertData, which takes the whole occurrence back.
void AlertStore::EvaluateExpression(const std::string& parameterExpression, const json& values,
                                    std::int32_t rowIndex) {
    if (values.is_null()) throw std::invalid_argument("Json object is null");
    const AlertExpression expression(parameterExpression);
    // uids() names each uid once, so "($5$>80)&($5$<90)" gives one pass for uid 5, not two.
    for (const std::int32_t uid : expression.uids()) {
        for (const json& element : values) {
            const auto key = element.find("Key");
            // A key that is no whole number gives an empty optional, which differs from every uid,
            // so the element is skipped. Unlike the lookup in StoreAlertData, the search does not
            // stop at the first match.
            if (key == element.end() || numbers::wholeJson(*key, INT32_MIN, INT32_MAX) != uid) continue;
            AlertParamRow row;
            row.uid = uid;
            row.rowIndex = rowIndex;
            // at() throws when a member is missing and get when it is no string, so an element has
            // to carry all five texts to be stored.
            row.timeStamp = element.at("Info").get<std::string>();
            row.dateTime = element.at("DateTime").get<std::string>();
            row.name = element.at("Name").get<std::string>();
            row.value = element.at("paramValue").get<std::string>();
            row.group = element.at("GroupName").get<std::string>();
            insertParamRow(row);
        }
    }
}

void AlertStore::getAlertExpressions(json& output) {
    const std::string text = alertExpressionsText();
    // An empty list gives an empty text, which json::parse would reject; `output` then stays as it
    // was.
    if (text.empty()) return;
    for (json& row : json::parse(text)) output.push_back(std::move(row));
}

// Builds the JSON array as text, row by row. Without rows the result is an empty text and not
// "[]", which callers have to allow for.
std::string AlertStore::alertExpressionsText() {
    // One empty slot of the client's alert editor per condition.
    static const std::string blank = json{{"expSymbol", ""},        {"itemName", ""},  {"itemPname", ""},
                                          {"itemUnit", ""},         {"itemType", ""},  {"conditionType", ""},
                                          {"selectedInputVal", ""}, {"itemIndex", ""}, {"underScore", "_"}}
                                         .dump();
    std::string text;
    sqlite3_stmt* prepared = statement(kListExpressions);
    if (prepared == nullptr) return text;
    Use use(prepared);
    while (sqlite3_step(prepared) == SQLITE_ROW) {
        const std::string expression = columnText(prepared, 2);
        // There is one condition more than there are connectives: "A > 5 && B < 3 || C = 1" holds
        // one "&&" and one "||", so the count is 3 and three blank slots are written.
        std::size_t count = 1;
        for (const char* connective : {"&&", "||"}) {
            for (std::size_t at = expression.find(connective); at != std::string::npos;
                 at = expression.find(connective, at + 1))
                ++count;
        }
        const std::int32_t rowIndex = sqlite3_column_int(prepared, 0);
        // The members in name order, as the JSON library writes an object.
        text += text.empty() ? "[" : ",";
        text += R"({"AlertExpression":)";
        appendStrictJsonString(text, expression);
        text += R"(,"AlertExpressionwithuid":)";
        appendStrictJsonString(text, columnText(prepared, 3));
        text += R"(,"ConditionCount":)" + std::to_string(count) + R"(,"Expressions":[)";
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) text += ',';
            text += blank;
        }
        // Level and index are written as JSON strings, not numbers: level 2 appears as "2".
        text += R"(],"Level":")" + std::to_string(sqlite3_column_int(prepared, 1)) + R"(","RowIndex":")" +
                std::to_string(rowIndex) + '"';
        // Present for left-out rows alone. It comes last because "Status" sorts after "RowIndex",
        // which keeps the name order.
        if (const auto left = leftOut_.find(rowIndex); left != leftOut_.end()) {
            text += R"(,"Status":)";
            appendStrictJsonString(text, left->second);
        }
        text += '}';
    }
    if (!text.empty()) text += ']';
    return text;
}

// The uids are added to whatever the set already holds. With no rows the result stays null,
// without a "Condition" member, so callers cannot count on that member being there.
json AlertStore::getAlertConditions(std::set<std::int32_t>& uids) {
    json result;
    sqlite3_stmt* prepared = statement(kReadConditions);
    if (prepared == nullptr) return result;
    Use use(prepared);
    while (sqlite3_step(prepared) == SQLITE_ROW) {
        const std::string uidExpression = columnText(prepared, 3);
        result["Condition"].push_back({{"lvl", std::to_string(sqlite3_column_int(prepared, 1))},
                                       {"exp", columnText(prepared, 2)},
                                       {"uidExp", uidExpression}});
        extractAlertUids(uidExpression, uids);
    }
    return result;
}

// Gathers the same uids as getAlertConditions without building its JSON; the set is added to, not
// cleared.
void AlertStore::markAlertUids(std::set<std::int32_t>& uids) {
    sqlite3_stmt* prepared = statement(kReadUids);
    if (prepared == nullptr) return;
    Use use(prepared);
    while (sqlite3_step(prepared) == SQLITE_ROW) extractAlertUids(columnText(prepared, 0), uids);
}

// The reply is a JSON array holding one path. Closing a report does not clear the path, so it can
// still be asked for after the run has ended.
void AlertStore::getReportFileName(std::string& output) const {
    output = json::array({reportPath_}).dump();
}

// The caller must hold occurrencesMutex_. Both are reset together: with the counts kept and the
// mark back at 0, the next summary would add the same occurrences a second time.
void AlertStore::forgetSummaryLocked() const {
    summary_.clear();
    summarizedUpTo_ = 0;
}

namespace {

// The order SQLite gives two values of a column: NULL first, then numbers by value, then texts
// byte by byte (the column's collation is the binary one), then blobs.
int compareColumnValues(int typeA, std::int64_t integerA, double realA, const std::string& textA, int typeB,
                        std::int64_t integerB, double realB, const std::string& textB) {
    const auto rank = [](int type) {
        return type == SQLITE_NULL                              ? 0
               : type == SQLITE_INTEGER || type == SQLITE_FLOAT ? 1
               : type == SQLITE_TEXT                            ? 2
                                                                : 3;
    };
    // Values of different kinds are settled by rank alone: the number 5 comes before the text "1".
    if (rank(typeA) != rank(typeB)) return rank(typeA) < rank(typeB) ? -1 : 1;
    if (rank(typeA) == 0) return 0;
    if (rank(typeA) == 1) {
        // Two integers are compared as they are, because a double cannot hold every 64-bit value:
        // 9007199254740993 would be rounded to 9007199254740992 and pass for equal.
        if (typeA == SQLITE_INTEGER && typeB == SQLITE_INTEGER)
            return (integerA > integerB) - (integerA < integerB);
        const long double a = typeA == SQLITE_INTEGER ? static_cast<long double>(integerA) : realA;
        const long double b = typeB == SQLITE_INTEGER ? static_cast<long double>(integerB) : realB;
        return (a > b) - (a < b);
    }
    const int bytes = textA.compare(textB);
    return (bytes > 0) - (bytes < 0);
}

}  // namespace

// Folds the occurrences added since the last call into summary_, then writes one element per alert
// that has fired. The output stays null when there are none, without a database, or when the new
// rows cannot be read.
void AlertStore::GetAlertSummary(json& output) const {
    output = nullptr;
    const std::lock_guard occurrences(occurrencesMutex_);
    if (database_ == nullptr) return;
    // Its own statements: this runs beside the sampler, on the shared connection. Occurrences are
    // only added, under occurrencesMutex_, or all emptied (which forgets the summary): the rows
    // after the last one read are all this push has to read.
    std::int64_t last = summarizedUpTo_;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(database_, kLastOccurrence, -1, &prepared, nullptr) == SQLITE_OK &&
        sqlite3_step(prepared) == SQLITE_ROW)
        last = sqlite3_column_int64(prepared, 0);
    sqlite3_finalize(prepared);
    // Fewer rows than read before: the table was emptied and filled again behind the summary.
    if (last < summarizedUpTo_) forgetSummaryLocked();
    prepared = nullptr;
    // If 120 was the last one read and 150 is the newest, the query is bound to that stretch.
    // After forgetSummaryLocked the mark is 0, so the whole table is read again.
    if (last > summarizedUpTo_) {
        if (sqlite3_prepare_v2(database_, kSummary, -1, &prepared, nullptr) != SQLITE_OK) {
            sqlite3_finalize(prepared);
            return;
        }
        sqlite3_bind_int64(prepared, 1, summarizedUpTo_);
        sqlite3_bind_int64(prepared, 2, last);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(prepared)) == SQLITE_ROW) {
            SummaryRow& row = summary_[sqlite3_column_int(prepared, 4)];
            // A count of zero marks an entry that the lookup above has just made; it has no
            // earlier time to compare with.
            const bool first = row.count == 0;
            // Added before the times are compared, so an occurrence that is not the latest still
            // counts although it leaves the columns alone.
            row.count += sqlite3_column_int64(prepared, 3);
            // The type has to be asked first: SQLite leaves it undefined once a column call has
            // converted the value.
            const int type = sqlite3_column_type(prepared, 0);
            const std::int64_t integer = sqlite3_column_int64(prepared, 0);
            const double real = sqlite3_column_double(prepared, 0);
            const std::string text =
                type == SQLITE_TEXT || type == SQLITE_BLOB ? columnText(prepared, 0) : "";
            // The latest occurrence gives the columns; one of the same time read earlier stays.
            if (!first &&
                compareColumnValues(type, integer, real, text, row.timestampType, row.timestampInteger,
                                    row.timestampReal, row.timestampText) <= 0)
                continue;
            row.timestampType = type;
            row.timestampInteger = integer;
            row.timestampReal = real;
            row.timestampText = text;
            row.expression = columnText(prepared, 1);
            row.dateTime = columnText(prepared, 2);
            row.expressionWithUid = columnText(prepared, 5);
        }
        sqlite3_finalize(prepared);
        // A read cut short is read again whole at the next push.
        if (step != SQLITE_DONE) {
            forgetSummaryLocked();
            return;
        }
        // The mark moves after a complete read, so each occurrence is counted once.
        summarizedUpTo_ = last;
    }
    for (const auto& [index, row] : summary_) {
        std::string escaped;
        escaped.reserve(row.expression.size());
        for (const char c : row.expression) {
            // Of the markup characters just "&" is escaped here, so "&&" becomes "&amp;&amp;".
            // That escape holds no "@" or "#", so ReplaceOperator can safely run after it.
            if (c == '&')
                escaped += "&amp;";
            else
                escaped += c;
        }
        const std::string rowIndex = std::to_string(index);
        output.push_back({{"AlertExpression", "Expression" + rowIndex},
                          {"AlertExpressionName", ReplaceOperator(escaped)},
                          {"AlertExpressionwithuid", row.expressionWithUid},
                          {"Timestamp", row.dateTime},
                          {"Count", std::to_string(row.count)},
                          {"RowIndex", rowIndex}});
    }
}

// Shared by the report and the summary, so both show an expression in the same form, with "@" and
// "#" spelled out as words.
std::string AlertStore::ReplaceOperator(const std::string& displayExpression) {
    return alertDisplayForm(displayExpression);
}

}  // namespace vorn
