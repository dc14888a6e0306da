/*
 * Hands out prepared SQLite statements keyed by their exact SQL text, compiling a text on its
 * first request and finalizing the whole set in one sweep.
 */
#include "engine/StatementCache.h"

#include <sqlite3.h>

#include <stdexcept>

namespace vorn::storesql {

sqlite3_stmt* StatementCache::get(sqlite3* database, const std::string& sql, const char* noDatabase) {
    if (database == nullptr) throw std::runtime_error(noDatabase);
    if (const auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(database, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) !=
        SQLITE_OK) {
        // Nothing is entered for a failed text, so a later call compiles it again.
        sqlite3_finalize(prepared);
        return nullptr;
    }
    statements_.emplace(sql, prepared);
    return prepared;
}

void StatementCache::clear() noexcept {
    for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared);
    statements_.clear();
}

}  // namespace vorn::storesql
