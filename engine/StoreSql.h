#pragma once
// Small helpers of the stores that work on the run's database (the alert and graph stores).

#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/StatementCache.h"

namespace vorn::storesql {

// Resets a reused statement and clears its bindings when a use ends, on every path.
class Use {
  public:
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

  private:
    sqlite3_stmt* statement_;
};

// Runs the statements of one store under one commit; the work is committed also when it throws
// (what was written stays, as it would without the transaction). Nothing is opened inside a
// transaction already open: the outer one commits it all.
class Transaction {
  public:
    explicit Transaction(sqlite3* database)
        : database_(database),
          open_(database != nullptr && sqlite3_get_autocommit(database) != 0 &&
                sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
    ~Transaction() {
        if (open_) sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

  private:
    sqlite3* database_;
    bool open_;
};

inline void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

inline bool stepDone(sqlite3_stmt* statement) {
    return sqlite3_step(statement) == SQLITE_DONE;
}

inline std::string columnText(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Cuts at every ","; an empty last field after a final "," is not counted.
inline std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t comma = text.find(',', from);
        if (comma == std::string::npos) {
            fields.push_back(text.substr(from));
            break;
        }
        fields.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return fields;
}

}  // namespace vorn::storesql
