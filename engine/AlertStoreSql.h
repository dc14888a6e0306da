#pragma once
// The alert store's statements and the helpers its two sources share. Table names are constants;
// every value is bound.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/StoreSql.h"

namespace vorn::alertsql {

#define VORN_T1 "VornAlertTable1"
#define VORN_T2 "VornAlertTable2"
#define VORN_T3 "VornAlertTable3"

inline constexpr const char* kTable1 = VORN_T1;
inline constexpr const char* kTable2 = VORN_T2;
inline constexpr const char* kTable3 = VORN_T3;

inline constexpr const char* kDrop1 = "DROP TABLE " VORN_T1 ";";
inline constexpr const char* kDrop2 = "DROP TABLE " VORN_T2 ";";
inline constexpr const char* kDrop3 = "DROP TABLE " VORN_T3 ";";
inline constexpr const char* kCreate1 =
    "CREATE TABLE " VORN_T1
    "(ROWINDEX INT PRIMARY KEY, LEVEL INT, ALERTEXPRESSION TEXT, ALERTEXPRESSIONWITHUID TEXT);";
inline constexpr const char* kCreate2 = "CREATE TABLE " VORN_T2
                                        "(TIMESTAMP UNSIGNED BIG, DATETIME TEXT, ROWINDEX INT, LEVEL INT, "
                                        "ALERTEXPRESSION TEXT, ALERTEXPRESSIONWITHUID TEXT);";
inline constexpr const char* kCreate3 =
    "CREATE TABLE " VORN_T3
    "(EXPRESSIONINDEX TEXT, DATETIME TEXT,UID TEXT,GROUPNAME TEXT, PARAMNAME TEXT, VALUE TEXT);";
// The duplicate test of every add and update looks a row up by its three values: without an index
// each add reads the whole table, and a workspace of many rows takes time that grows with their
// square.
inline constexpr const char* kCreateIndex1 =
    "CREATE INDEX " VORN_T1 "Rows ON " VORN_T1 "(ALERTEXPRESSION, LEVEL, ALERTEXPRESSIONWITHUID);";
inline constexpr const char* kEmpty1 = "DELETE FROM " VORN_T1 ";";
inline constexpr const char* kEmpty2 = "DELETE FROM " VORN_T2 ";";
inline constexpr const char* kEmpty3 = "DELETE FROM " VORN_T3 ";";
inline constexpr const char* kDeleteExpression = "DELETE FROM " VORN_T1 " WHERE ROWINDEX = ?1;";
inline constexpr const char* kExpressionExists = "SELECT ALERTEXPRESSION FROM " VORN_T1
                                                 " WHERE ALERTEXPRESSION = ?1 AND LEVEL = ?2 AND "
                                                 "ALERTEXPRESSIONWITHUID = ?3;";
inline constexpr const char* kInsertExpression =
    "INSERT INTO " VORN_T1 "(ROWINDEX, LEVEL, ALERTEXPRESSION, ALERTEXPRESSIONWITHUID) VALUES (?1,?2,?3,?4);";
inline constexpr const char* kUpdateExpression =
    "UPDATE " VORN_T1 " SET ALERTEXPRESSION=?1,LEVEL =?2,ALERTEXPRESSIONWITHUID=?3 WHERE ROWINDEX =?4;";
inline constexpr const char* kParamExists =
    "SELECT UID FROM " VORN_T3
    " WHERE EXPRESSIONINDEX = ?1 AND UID = ?2 AND DATETIME = ?3 AND VALUE = ?4 AND GROUPNAME = ?5 AND "
    "PARAMNAME = ?6;";
inline constexpr const char* kInsertParam = "INSERT INTO " VORN_T3
                                            "(EXPRESSIONINDEX, UID, DATETIME, GROUPNAME, PARAMNAME, VALUE ) "
                                            "VALUES (?1,?2,?3,?4,?5,?6);";
inline constexpr const char* kInsertOccurrence = "INSERT INTO " VORN_T2
                                                 "(TIMESTAMP, DATETIME, ROWINDEX,LEVEL,ALERTEXPRESSION, "
                                                 "ALERTEXPRESSIONWITHUID) VALUES (?1,?2,?3,?4,?5,?6);";
inline constexpr const char* kReadExpressions =
    "SELECT ROWINDEX, LEVEL, ALERTEXPRESSION, ALERTEXPRESSIONWITHUID FROM " VORN_T1 ";";
inline constexpr const char* kListExpressions =
    "SELECT ROWINDEX, LEVEL, ALERTEXPRESSION, ALERTEXPRESSIONWITHUID from " VORN_T1 " GROUP BY ROWINDEX;";
inline constexpr const char* kReadConditions =
    "SELECT ROWINDEX, LEVEL, ALERTEXPRESSION, ALERTEXPRESSIONWITHUID FROM " VORN_T1 " ;";
inline constexpr const char* kReadUids = "SELECT ALERTEXPRESSIONWITHUID FROM " VORN_T1 " ;";
// The summary of the occurrences stored since the last one read (rowids ?1 exclusive to ?2
// inclusive): each push reads only the new rows, so its cost does not grow with the run.
inline constexpr const char* kSummary =
    "SELECT MAX(TIMESTAMP), ALERTEXPRESSION, DATETIME, COUNT(ROWINDEX), "
    "ROWINDEX, ALERTEXPRESSIONWITHUID from " VORN_T2 " WHERE rowid > ?1 AND rowid <= ?2 GROUP BY ROWINDEX;";
inline constexpr const char* kLastOccurrence = "SELECT MAX(rowid) FROM " VORN_T2 ";";
inline constexpr const char* kReadParams =
    "SELECT EXPRESSIONINDEX, DATETIME, UID, GROUPNAME, PARAMNAME, VALUE FROM " VORN_T3 " ;";
inline constexpr const char* kReportSummary =
    "SELECT " VORN_T1 ".ALERTEXPRESSION, " VORN_T1 ".LEVEL, " VORN_T1 ".ALERTEXPRESSIONWITHUID, " VORN_T1
    ".ROWINDEX, COUNT(" VORN_T2 ".ROWINDEX) from " VORN_T2 " INNER JOIN " VORN_T1 " ON " VORN_T2
    ".ROWINDEX = " VORN_T1 ".ROWINDEX GROUP BY " VORN_T2 ".ROWINDEX;";

#undef VORN_T1
#undef VORN_T2
#undef VORN_T3

using storesql::bindText;
using storesql::columnText;
using storesql::splitFields;
using storesql::stepDone;
using storesql::Transaction;
using storesql::Use;

}  // namespace vorn::alertsql
