#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/StatementCache.h"

namespace vorn {

// The client's alert expressions and what happens to them, in three tables of the run's database:
// "VornAlertTable1" the expressions, "VornAlertTable2" one row per sampling in which an expression
// held, "VornAlertTable3" the parameter values of the occurrence being written to the report. It
// also writes the HTML alert report of each alert run.
//
// The controller serialises every call under its alert mutex, except GetAlertSummary, which reads
// through the connection (SQLite's serialised mode) from the summary push. The occurrences have a
// lock of their own, so that the push reads each sampling whole.
// Every text and number reaches SQL as a bound value; table names come from constants only.
// A report that cannot be opened, named with why (a missing alert folder, say).
struct ReportRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AlertStore {
  public:
    AlertStore();
    ~AlertStore();
    AlertStore(const AlertStore&) = delete;
    AlertStore& operator=(const AlertStore&) = delete;

    enum class Table { Expressions, Occurrences, Parameters };
    static const char* tableName(Table table);

    // Keeps the connection (the controller owns it) and creates the three tables afresh.
    void setDatabase(sqlite3* database);
    // Releases the connection's statements and closes a report still open, unfinished; called
    // before the connection closes. Later operations fail.
    void detach() noexcept;
    // Throws "Error in creating table: <cause>".
    void CreateAlertTables();

    // "<display expression>,<level>,<parameter expression>"; the new row's index as decimal text.
    // A level other than 1, 2 or 3 and a parameter expression that cannot be read whole
    // (AlertExpression) are refused with what was typed, and nothing is stored.
    void AddExpressionToAlerts(const std::string& args, std::string& output);
    // Adds a row that alerts leave out, with the reason its listing gives ("Status"): its display
    // expression and level are kept, so that a saved workspace keeps them, and it names no parameter,
    // so that it never holds and costs no start. The new row's index as decimal text.
    void addLeftOutExpression(const std::string& expression, std::int32_t level, const std::string& reason,
                              std::string& output);
    void RemoveExpressionFromAlerts(std::int32_t rowIndex, std::string& output);
    // "<display expression>,<level>,<parameter expression>,<row index>"; the row as JSON text.
    // Refuses as the add does, and a row index that is no whole number from 1 up.
    void UpdateExpressionInAlerts(const std::string& args, std::string& output);

    // One sampling: every stored expression is evaluated on the value batch; each that holds gets
    // an occurrence row and its report rows. An expression that cannot be read or stored gets
    // nothing, and the others are evaluated as usual; no failure is passed on.
    void StoreAlertData(const nlohmann::json& values);
    // Stores the parameter rows of one occurrence, each uid once.
    void EvaluateExpression(const std::string& parameterExpression, const nlohmann::json& values,
                            std::int32_t rowIndex);

    // One object per stored expression, ascending row index; a row left out of alerts also carries
    // "Status", the reason. Left null when none is stored.
    void getAlertExpressions(nlohmann::json& output);
    // The same list as compact JSON text, the bytes its dump gives, written row by row; empty when
    // none is stored. Throws the JSON library's error for a text that is not UTF-8, as the dump does.
    std::string alertExpressionsText();
    // {"Condition": [{"lvl", "exp", "uidExp"}...]} and the uids named; null when none is stored.
    nlohmann::json getAlertConditions(std::set<std::int32_t>& uids);
    void markAlertUids(std::set<std::int32_t>& uids);
    // ["<report path>"] as JSON text; the path is empty before the first report opened.
    void getReportFileName(std::string& output) const;
    // The summary of the stored occurrences, one element per row index, all as of the same
    // sampling; null when none.
    void GetAlertSummary(nlohmann::json& output) const;
    // Throws "Error in deleting all rows from table".
    void deleteAllRows(Table table);
    // Runs `work`, calls into this store, under one commit: a workspace's thousands of rows cost
    // one write to the disk instead of one each. What was stored stays when it throws.
    void inOneCommit(const std::function<void()>& work);

    // Opens a new report in `folder` (a path ending with its separator, or empty for the working
    // folder) and makes its path the report path. The folder is not created; a file that cannot be
    // opened, or a link at its name, throws ReportRefused "the alert report cannot be opened:
    // <path>: <reason>" and leaves the report closed and the path the last one.
    void HandleAlertsData(const std::string& folder);
    // Writes the rows of one occurrence from table 3 and empties it.
    void LogAlertData(std::int32_t level);
    // Writes the summary tab and the end of the page and closes the report; nothing when closed.
    void closeReport();
    bool reportOpen() const { return report_ != nullptr; }
    const std::string& reportPath() const { return reportPath_; }

    static std::string ReplaceOperator(const std::string& displayExpression);
    std::int32_t rowCounter() const { return rowCounter_; }

  private:
    struct AlertRow {
        std::int32_t level = 0;
        std::string expression;
        std::string expressionWithUid;
    };
    struct AlertParamRow {
        std::int32_t uid = 0;
        std::int32_t rowIndex = 0;
        std::string timeStamp;
        std::string dateTime;
        std::string name;
        std::string value;
        std::string group;
    };

    sqlite3_stmt* statement(const char* sql);
    void execute(const char* sql, const char* failure);
    void insertRow(const AlertRow& row, bool refuseDuplicate = true);
    void updateRow(const AlertRow& row, std::int32_t rowIndex);
    void deleteRow(std::int32_t rowIndex);
    void insertParamRow(const AlertParamRow& row);
    bool expressionExists(const AlertRow& row);
    void write(const std::string& text);
    void writeReportHeader();
    void writeReportSummary();
    void closeReportFile();

    // One row index's summary of the occurrences read so far: their count and the columns of the
    // latest (largest TIMESTAMP, compared as SQLite compares values).
    struct SummaryRow {
        std::int64_t count = 0;
        int timestampType = 0;  // SQLITE_NULL until an occurrence with a time stamp was read
        std::int64_t timestampInteger = 0;
        double timestampReal = 0;
        std::string timestampText;
        std::string expression;
        std::string dateTime;
        std::string expressionWithUid;
    };
    // Forgets the summary read so far; occurrencesMutex_ held.
    void forgetSummaryLocked() const;

    std::string reportPath_;
    std::FILE* report_ = nullptr;
    std::int32_t rowCounter_ = 0;
    // The rows left out of alerts, by row index, with the reason.
    std::map<std::int32_t, std::string> leftOut_;
    sqlite3* database_ = nullptr;
    // Held by each sampling's store from its first occurrence to its last, by the emptying of the
    // occurrences and by the summary's read.
    mutable std::mutex occurrencesMutex_;
    // What the summary has read of the occurrences, by row index, and the last rowid it read;
    // guarded by occurrencesMutex_, emptied with the occurrences.
    mutable std::map<std::int32_t, SummaryRow> summary_;
    mutable std::int64_t summarizedUpTo_ = 0;
    // Prepared once per connection and reused under the controller's alert mutex.
    storesql::StatementCache statements_;
};

}  // namespace vorn
