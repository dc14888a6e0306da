/*
 * These tests drive an AlertStore over a real SQLite database and check its replies, its tables
 * and its HTML report. Expressions go in as comma-separated text and come back as a list. With a
 * report opened by HandleAlertsData, each batch given to StoreAlertData is evaluated against the
 * stored expressions, and those that hold become occurrences. The results are then read through
 * GetAlertSummary, through SQL counts on the same connection, or from the report file, whose end
 * is written by closeReport. The fixture gives each test a fresh folder, database and store, so
 * row indices start at 1 every time.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/AlertStore.h"
#include "engine/VornDatabase.h"
#include "engine/tests/AlertTestSupport.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::TempFolder;

// A store on a real "Vorn.db" in a folder of its own, with an alert folder for its reports.
class AlertStoreTest : public ::testing::Test {
  protected:
    // The store must have its connection before any other call. The alert folder ends in "/"
    // because file names are appended to it directly, as in alertFolder + "VornAlerts_".
    void SetUp() override {
        database = std::make_unique<VornDatabase>(folder.path() / "Vorn.db");
        store.setDatabase(database->connection());
        alertFolder = folder.makeFolder("alert").string() + "/";
    }

    // The output of an operation, or the text of its failure.
    template <class Operation>
    static std::string attempt(Operation operation) {
        // Success and refusal come back as the same kind of string, so one EXPECT_EQ can check
        // either.
        try {
            std::string output;
            operation(output);
            return output;
        } catch (const std::exception& e) {
            // Output written before the throw is dropped; only the message is returned.
            return e.what();
        }
    }
    // The arguments are "display text,level,expression with uids". A stored row answers with its
    // new index as text.
    std::string add(const std::string& args) {
        return attempt([&](std::string& out) { store.AddExpressionToAlerts(args, out); });
    }
    // Takes the fields of add and a fourth, the index of the row to change. Success answers with
    // the updated row as JSON.
    std::string update(const std::string& args) {
        return attempt([&](std::string& out) { store.UpdateExpressionInAlerts(args, out); });
    }
    // The reply is the index as text, whether or not a row was there to remove.
    std::string remove(std::int32_t index) {
        return attempt([&](std::string& out) { store.RemoveExpressionFromAlerts(index, out); });
    }
    // Stays null when the list is empty, as getAlertExpressions then adds nothing to it.
    json expressions() {
        json out;
        store.getAlertExpressions(out);
        return out;
    }
    // Counts the rows a query returns, so the tests pass plain SELECTs: a SELECT COUNT(*) would
    // give 1 whatever it counted. A query that does not compile gives -1 and cannot pass for an
    // empty table.
    long long count(const std::string& sql) { return test::countRows(database->connection(), sql); }

    // Members are destroyed in reverse order: the store goes before the connection it was given,
    // and the database before the folder that holds its file.
    TempFolder folder;
    std::unique_ptr<VornDatabase> database;
    AlertStore store;
    std::string alertFolder;
};

TEST_F(AlertStoreTest, AddsRemovesAndUpdatesExpressions) {
    EXPECT_EQ(add("A>1,1,($1$>1)"), "1");
    EXPECT_EQ(add("B>2,2,($2$>2)"), "2");
    EXPECT_EQ(add("C>3,3,($3$>3)"), "3");
    EXPECT_EQ(add("A>1,1,($1$>1)"), "Row Already exist in the table");
    // The refused duplicate used up no index.
    EXPECT_EQ(store.rowCounter(), 3);
    // Indices only grow: the row after a removed middle one gets a new index.
    EXPECT_EQ(remove(2), "2");
    EXPECT_EQ(add("D>4,3,($4$>4)"), "4");
    EXPECT_EQ(remove(99), "99");
    // The counter is the last index given, not the number of rows: three rows are left here, 1, 3
    // and 4.
    EXPECT_EQ(store.rowCounter(), 4);
    // An index that holds no row, past the list or removed, is refused and changes nothing.
    EXPECT_EQ(update("X,1,($9$>9),99"), "Row does not exist in the table");
    // Row 2 was removed above, and its index is neither reused nor accepted.
    EXPECT_EQ(update("X,1,($9$>9),2"), "Row does not exist in the table");
    // 0 lies outside the range of indices, so it gets the range message and not the one for a
    // missing row.
    EXPECT_EQ(update("X,1,($9$>9),0"),
              "Invalid row index \"0\": a row index is a whole number from 1 to 2147483647");
    EXPECT_EQ(count("SELECT * FROM VornAlertTable1 WHERE ALERTEXPRESSION = 'X';"), 0);
    // Row 3 already holds exactly this content, so even an update of a row to itself counts as a
    // duplicate.
    EXPECT_EQ(update("C>3,3,($3$>3),3"), "Updated row Already exist in the table");
    // The reply has Level as a number and RowIndex as text; the list below gives both as text. The
    // key for the uid expression is also spelled differently in the two.
    EXPECT_EQ(update("C>5,2,($3$>5),3"),
              "{\"AlertExpression\":\"C>5\",\"AlertExpressionWithUID\":\"($3$>5)\",\"Level\":2,\"RowIndex\":"
              "\"3\"}");

    const json list = expressions();
    ASSERT_EQ(list.size(), 3u);
    // With row 2 gone, positions 0, 1 and 2 of the list hold the rows with indices 1, 3 and 4.
    EXPECT_EQ(list[0]["RowIndex"], "1");
    EXPECT_EQ(list[1]["AlertExpression"], "C>5");
    EXPECT_EQ(list[1]["Level"], "2");
    EXPECT_EQ(list[2]["Level"], "3");
    EXPECT_EQ(list[2]["AlertExpressionwithuid"], "($4$>4)");
}

// A refused add or update changes nothing: the list reads back as it was and the next add is
// given the next index.
TEST_F(AlertStoreTest, RefusesMalformedArgumentsAndKeepsTheList) {
    ASSERT_EQ(add("A>1,1,($1$>1)"), "1");
    ASSERT_EQ(add("B>1,2,($2$@x)"), "2");
    // Two rows are there before the first case, and the cases that name a valid row aim at row 1.
    // As each refusal must leave the list alone, no case depends on the ones before it.
    const json before = expressions();
    const std::string level = ": a level is 1 (information), 2 (warning) or 3 (error)";
    const std::string rowIndex = ": a row index is a whole number from 1 to 2147483647";
    const struct {
        // Several updates repeat row 1's own text, level and expression with a bad index. The
        // index is what they are refused for, so it is checked before the duplicate is reported.
        const char* args;
        bool isUpdate;
        // The whole reply is compared. Messages about a level, an index or an expression quote the
        // field as it was typed, then give the rule it broke.
        std::string failure;
    } cases[] = {
        {"A,1", false, "Invalid argument"},
        {"A,1,($1$>1),x", false, "Invalid argument"},
        {"A,B,1,($1$>1)", false, "Invalid argument"},  // a display text with ","
        {"", true, "Invalid argument"},
        {"A,1,($1$>1)", true, "Invalid argument"},
        // Levels: 1, 2 or 3, read whole.
        {"A,x,($1$>1)", false, "Invalid level \"x\"" + level},
        {"C,0,($1$>1)", false, "Invalid level \"0\"" + level},
        {"C,4,($1$>1)", false, "Invalid level \"4\"" + level},
        {"C,-1,($1$>1)", false, "Invalid level \"-1\"" + level},
        {"C,7,($1$>1)", false, "Invalid level \"7\"" + level},
        {"C,1.5,($1$>1)", false, "Invalid level \"1.5\"" + level},
        {"C,2abc,($1$>1)", false, "Invalid level \"2abc\"" + level},
        {"A>1,1e300,($1$>1)", false, "Invalid level \"1e300\"" + level},
        {"C,99999999999999999999,($1$>1)", false, "Invalid level \"99999999999999999999\"" + level},
        {"A>1,7,($1$>1),1", true, "Invalid level \"7\"" + level},
        {"A>1,1.5,($1$>1),1", true, "Invalid level \"1.5\"" + level},
        {"A>1,-2147483649,($1$>1),1", true, "Invalid level \"-2147483649\"" + level},
        // Row indices, read whole.
        {"A>1,1,($1$>1),x", true, "Invalid row index \"x\"" + rowIndex},
        {"A>1,1,($1$>1),1.5", true, "Invalid row index \"1.5\"" + rowIndex},
        {"A>1,1,($1$>1),2abc", true, "Invalid row index \"2abc\"" + rowIndex},
        {"A>1,1,($1$>1),-99999999999", true, "Invalid row index \"-99999999999\"" + rowIndex},
        // Expressions the sampler could never evaluate.
        {"C,1,(($5$>0)", false, "Invalid expression \"(($5$>0)\": a \"(\" is not closed"},
        {"C,1,($5$>0))", false, "Invalid expression \"($5$>0))\": a \")\" closes no \"(\""},
        {"C,1,($5$>0)||", false,
         "Invalid expression \"($5$>0)||\": \"&&\" or \"||\" has no condition after it"},
        {"C,1,()", false, "Invalid expression \"()\": \"()\" holds no condition"},
        {"C,1,($5$!0)", false,
         "Invalid expression \"($5$!0)\": \"$5$!0\" has no operator after its uid: the operators are <, >, "
         "=, @ "
         "and #"},
        {"C,1,($5$>0)&&&($7$>0)", false,
         "Invalid expression \"($5$>0)&&&($7$>0)\": \"&&\" or \"||\" has no condition before it"},
        {"C,1,(5$>0)", false,
         "Invalid expression \"(5$>0)\": \"5$>0\" is no condition: a condition is $<uid>$, an operator and a "
         "constant"},
        {"C,1,($$>0)", false,
         "Invalid expression \"($$>0)\": \"$$\" names no uid: a uid is a whole number from 0 to 2147483647"},
        {"C,1,", false, "Invalid argument"},  // a final "," adds no field
        {"C,1,($1$>=5)", false,
         "Invalid expression \"($1$>=5)\": \"$1$>=5\": \">=\" is no operator: the operators are <, >, =, @ "
         "and #"},
        {"A>1,1,($1$>1) && ($1$<5),1", true,
         "Invalid expression \"($1$>1) && ($1$<5)\": a blank stands outside a condition (before or after "
         "\"(\", "
         "\")\", \"&&\" or \"||\")"},
        {"A>1,1,($1$>1x),1", true,
         "Invalid expression \"($1$>1x)\": \"$1$>1x\": the constant \"1x\" is no number"},
        {",1,($1$>1),1", true, "Expression is null"},
    };
    for (const auto& c : cases) {
        // The arguments are printed on a mismatch, since every case fails on the same line. EXPECT
        // lets the remaining cases run.
        EXPECT_EQ(c.isUpdate ? update(c.args) : add(c.args), c.failure) << c.args;
        EXPECT_EQ(expressions(), before) << c.args;
        // A refusal must not use up an index either: the add after the loop gets 3.
        EXPECT_EQ(store.rowCounter(), 2) << c.args;
    }
    // A final "," after three fields adds no field.
    EXPECT_EQ(add("C,3,($1$>1),"), "3");
}

TEST_F(AlertStoreTest, StoresQuotesAndStatementsAsPlainText) {
    // Pasted into an SQL statement, this text would close the literal and drop the table. It holds
    // no comma, which would split it into two fields.
    const std::string tricky = "'); DROP TABLE VornAlertTable1;--";
    EXPECT_EQ(add("it's,1,($1$@')"), "1");
    EXPECT_EQ(add(tricky + ",2,($2$@DROP)"), "2");
    // The duplicate is found by comparing with the stored text, so the quote must have been stored
    // unchanged.
    EXPECT_EQ(add(tricky + ",2,($2$@DROP)"), "Row Already exist in the table");
    const json list = expressions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["AlertExpression"], "it's");
    EXPECT_EQ(list[1]["AlertExpression"], tricky);
    // In LIKE, "_" stands for exactly one character, so this counts VornAlertTable1, 2 and 3: none
    // was dropped.
    EXPECT_EQ(count("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'VornAlertTable_';"), 3);

    store.HandleAlertsData(alertFolder);
    // Both conditions hold: "it's" contains "'", and the second value contains "DROP". That makes
    // one occurrence for each row.
    store.StoreAlertData(test::batch({{1, "it's"}, {2, tricky}}));
    EXPECT_EQ(count("SELECT * FROM VornAlertTable2;"), 2);
    json summary;
    store.GetAlertSummary(summary);
    ASSERT_EQ(summary.size(), 2u);
    // The summary rewrites "&" and "@" in a name, but quotes, brackets and semicolons come back as
    // typed.
    EXPECT_EQ(summary[1]["AlertExpressionName"], tricky);
}

TEST_F(AlertStoreTest, ListsExpressionsAndConditions) {
    std::set<std::int32_t> uids;
    // An empty list reads as null, not as an empty array, and so do the conditions.
    EXPECT_TRUE(expressions().is_null());
    EXPECT_TRUE(store.getAlertConditions(uids).is_null());
    add("A&&B||C,3,($5$>1)&&($3$<2)||($5$=0)");
    const json list = expressions();
    // Two operators join three conditions: ($5$>1), ($3$<2) and ($5$=0). Each gets an entry in
    // "Expressions" whose item fields are blank.
    EXPECT_EQ(list[0]["ConditionCount"], 3);
    ASSERT_EQ(list[0]["Expressions"].size(), 3u);
    EXPECT_EQ(list[0]["Expressions"][2]["underScore"], "_");
    EXPECT_EQ(list[0]["Expressions"][2]["itemName"], "");
    const json conditions = store.getAlertConditions(uids);
    const json expected{
        {"Condition",
         json::array({{{"lvl", "3"}, {"exp", "A&&B||C"}, {"uidExp", "($5$>1)&&($3$<2)||($5$=0)"}}})}};
    EXPECT_EQ(conditions, expected);
    // The call adds the uids to the set it is given. Uid 5 stands in two conditions but is in the
    // set once.
    EXPECT_EQ(uids, (std::set<std::int32_t>{3, 5}));
    std::set<std::int32_t> marked;
    // Gives the same uids as getAlertConditions without building the conditions.
    store.markAlertUids(marked);
    EXPECT_EQ(marked, uids);

    // The list's text, written row by row for "LoadAlertsData", is the bytes the JSON library
    // writes for it: texts that need escapes or are not ASCII, and a row left out with its reason.
    add("P \"q\" \\ \t \u00e9\u20ac,2,($7$@\u00e9)");
    std::string index;
    // A left-out row takes the next index, 3, and carries its reason as "Status". Its uid
    // expression is empty.
    store.addLeftOutExpression("(Gone>1)", 1, "Left out: \"Gone\" is no value of this machine", index);
    const std::string text = store.alertExpressionsText();
    // Parsing and dumping again must give the same bytes. This fails if the hand-written text has
    // its keys in another order than the library's sorted one, or escapes or spaces anything
    // differently.
    EXPECT_EQ(json::parse(text).dump(), text);
    EXPECT_EQ(json::parse(text), expressions());
    const std::string blank =
        R"({"conditionType":"","expSymbol":"","itemIndex":"","itemName":"","itemPname":"","itemType":"",)"
        R"("itemUnit":"","selectedInputVal":"","underScore":"_"})";
    // In UTF-8 the first character takes two bytes and the second three, so accents.substr(0, 2)
    // below is the first one alone.
    const std::string accents = "\u00e9\u20ac";  // written as they are, not escaped
    // The raw strings use "-" as a delimiter because the JSON itself contains a closing bracket
    // followed by a quote, which would end a plain raw string early.
    const std::string listed =
        R"-({"AlertExpression":"P \"q\" \\ \t )-" + accents + R"-(","AlertExpressionwithuid":"($7$@)-" +
        accents.substr(0, 2) + R"-()","ConditionCount":1,"Expressions":[)-" + blank +
        R"-(],"Level":"2","RowIndex":"2"},{"AlertExpression":"(Gone>1)","AlertExpressionwithuid":"",)-"
        R"-("ConditionCount":1,"Expressions":[)-" +
        blank +
        R"-(],"Level":"1","RowIndex":"3","Status":"Left out: \"Gone\" is no value of this machine"}])-";
    // The comparison runs from the second row to the end of the text, so it covers the closing
    // bracket of the list too. If the row is not found, substr throws and the test fails.
    EXPECT_EQ(text.substr(text.find(R"({"AlertExpression":"P)")), listed);
}

TEST_F(AlertStoreTest, StoresOneParameterRowPerUidOfAnOccurrence) {
    add("range,1,($3$>1)&&($3$<5)");
    store.HandleAlertsData(alertFolder);
    // Uid 3 is in the expression twice and uid 4 not at all, so the occurrence should get one
    // parameter row, for uid 3.
    store.StoreAlertData(test::batch({{3, "2"}, {4, "9"}}));
    // The value 2 replaces the uid in both conditions, and "&&" is stored as a single "&".
    EXPECT_EQ(count("SELECT * FROM VornAlertTable2 WHERE ALERTEXPRESSIONWITHUID = '(2>1)&(2<5)';"), 1);
    EXPECT_EQ(count("SELECT * FROM VornAlertTable3;"), 0);  // written to the report, then emptied
    const std::string path = store.reportPath();
    store.closeReport();
    const std::string page = test::readFile(path);
    // One detail row, although two conditions use the uid.
    EXPECT_EQ(test::occurrences(page, "class='alertDetail'"), 1u);
    // The head row of an occurrence shows "Expression" with the row index, the display text, the
    // name of the level and the count so far.
    EXPECT_NE(page.find("<th>Expression1</th><th>range</th><th>Information</th><th>1</th>"),
              std::string::npos);
}

// A row that cannot be evaluated or stored is false for itself only: every row stored after it
// is evaluated as usual, every sampling, and a row that failed half-way leaves nothing behind.
TEST_F(AlertStoreTest, ARowThatCannotBeEvaluatedCostsNoOtherRow) {
    // The rows that fail are stored before "fires", so a failure that ended the evaluation early
    // would show up as missing occurrences further down.
    const struct {
        const char* args;
        int heldPerSampling;
    } rows[] = {
        {"dash,1,($2$>0)", 0},             // the value "-": no value yet
        {"text,1,($3$>0)", 0},             // a value that is no number
        {"absent,1,($9$>0)", 0},           // no value in the sampling
        {"broken,1,($4$>0)", 0},           // its parameter row cannot be stored
        {"fires,2,($1$>0)", 1},            // after all of them
        {"either,3,($3$>0)||($1$>5)", 1},  // the other side of "||" still decides
        {"both,1,($2$>0)||($3$<1)||($1$<100)", 1},
        {"dashtext,1,($2$#Turbo)||($2$@-)", 0},  // "-" satisfies no condition, "#" and "@" included
    };
    for (const auto& row : rows) ASSERT_NE(add(row.args), "") << row.args;
    store.HandleAlertsData(alertFolder);
    // Uid 9 has no element here, which is the "absent" case. Uid 4 has the value 9, so "broken" is
    // true and gets as far as being stored.
    json values = test::batch({{1, "7"}, {2, "-"}, {3, "Not Supported"}, {4, "9"}});
    for (json& element : values) {
        if (element["Key"] == 4) element["Name"] = 4;  // no text: the parameter row fails
    }
    // Several samplings show that a failure in one does not spoil the next.
    for (int sampling = 1; sampling <= 3; ++sampling) {
        store.StoreAlertData(values);
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            // Indices start at 1 and follow the order of the adds, so rows[i] has index i + 1.
            // After sampling 2, for example, "fires" must have 1 * 2 = 2 occurrences and "dash" 0
            // * 2 = 0.
            EXPECT_EQ(count("SELECT * FROM VornAlertTable2 WHERE ROWINDEX = " + std::to_string(i + 1) + ";"),
                      rows[i].heldPerSampling * sampling)
                << rows[i].args;
        }
        EXPECT_EQ(count("SELECT * FROM VornAlertTable3;"), 0);
        // SQLite returns 0 here while a transaction is open. A failed row whose transaction was
        // neither committed nor rolled back would be caught.
        EXPECT_NE(sqlite3_get_autocommit(database->connection()), 0);  // nothing left pending
    }
    const std::string path = store.reportPath();
    store.closeReport();
    const std::string page = test::readFile(path);
    // Three occurrences a sampling, each with its own parameter rows; none of the broken row.
    EXPECT_EQ(test::occurrences(page, "onclick='expandMe(this);'>+</th>"), 9u);
    // "fires", "either" and "both" each use uid 1 with the value 7, which gives 3 rows in each of
    // 3 samplings, 9 in all.
    EXPECT_EQ(test::occurrences(page, "<th colspan='2'>G</th><th>P1</th><th>7</th>"), 9u);
    // The occurrence of "broken" is undone together with its parameter row, so the report never
    // mentions uid 4.
    EXPECT_EQ(test::occurrences(page, "<th>P4</th>"), 0u);
    EXPECT_NE(page.find("<th>Expression5</th><th>fires</th><th>Warning</th><th>3</th>"), std::string::npos);
}

TEST_F(AlertStoreTest, SummarisesTheLatestOccurrenceOfEachExpression) {
    add("x,1,($1$>0)");
    add("P&Q@a,2,($2$>0)&&($3$@a)");
    store.HandleAlertsData(alertFolder);
    // Uid 1 has no value in this sampling, so only the second expression holds. In the next one
    // both do, which gives the counts 1 and 2.
    store.StoreAlertData(test::batch({{2, "1"}, {3, "abc"}}, "1000", "first"));
    store.StoreAlertData(test::batch({{1, "1"}, {2, "1"}, {3, "abc"}}, "2000", "second"));
    json summary;
    store.GetAlertSummary(summary);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0], json({{"AlertExpression", "Expression1"},
                                {"AlertExpressionName", "x"},
                                {"AlertExpressionwithuid", "(1>0)"},
                                {"Timestamp", "second"},
                                {"Count", "1"},
                                {"RowIndex", "1"}}));
    EXPECT_EQ(summary[1]["Count"], "2");
    EXPECT_EQ(summary[1]["Timestamp"], "second");
    // In the name, "&" is escaped for HTML and "@" is spelled out as " Containing ". The evaluated
    // expression below keeps both as plain characters.
    EXPECT_EQ(summary[1]["AlertExpressionName"], "P&amp;Q Containing a");
    EXPECT_EQ(summary[1]["AlertExpressionwithuid"], "(1>0)&(abc@a)");
    store.deleteAllRows(AlertStore::Table::Occurrences);
    // The object still holds the earlier summary, so the call must replace it with null and not
    // merely leave it alone.
    store.GetAlertSummary(summary);
    EXPECT_TRUE(summary.is_null());
}

// Each push reads only the occurrences stored since the one before, yet says what a reading of
// the whole table says: counts, and the columns of the occurrence with the largest time stamp,
// compared as numbers ("1000" after "999"), whatever order they were stored in.
TEST_F(AlertStoreTest, TheSummaryOfEachPushIsTheWholeTablesSummary) {
    add("a,1,($1$>0)");
    add("b,2,($2$>0)");
    store.HandleAlertsData(alertFolder);
    // The expected rows, read from the whole table in one query. In SQLite, plain columns beside a
    // single MAX() come from the row that holds the maximum, so the date and the text are those of
    // the largest time stamp.
    const auto whole = [&] {
        json rows = json::array();
        sqlite3_stmt* read = nullptr;
        sqlite3_prepare_v2(
            database->connection(),
            "SELECT DATETIME, COUNT(ROWINDEX), ROWINDEX, ALERTEXPRESSIONWITHUID, MAX(TIMESTAMP) FROM "
            "VornAlertTable2 GROUP BY ROWINDEX;",
            -1, &read, nullptr);
        // The text pointers are valid only until the next step, so each row is copied into the
        // JSON at once.
        while (sqlite3_step(read) == SQLITE_ROW)
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                            std::to_string(sqlite3_column_int64(read, 1)),
                            std::to_string(sqlite3_column_int(read, 2)),
                            reinterpret_cast<const char*>(sqlite3_column_text(read, 3))});
        sqlite3_finalize(read);
        return rows;
    };
    // Puts the pushed summary into the column order of the query: date, count, row index,
    // evaluated text.
    const auto pushed = [&] {
        json summary;
        store.GetAlertSummary(summary);
        json rows = json::array();
        // An empty table is pushed as null, while the query gives an empty array; this makes the
        // two comparable.
        if (summary.is_null()) return rows;
        for (const json& element : summary)
            rows.push_back({element["Timestamp"], element["Count"], element["RowIndex"],
                            element["AlertExpressionwithuid"]});
        return rows;
    };
    const struct {
        const char* stamp;
        const char* date;
        // The values of uids 1 and 2. A "0" makes its condition false, so that sampling stores no
        // occurrence for the expression.
        std::string first;
        std::string second;
    } samplings[] = {
        {"999", "t999", "1", "0"},   {"1000", "t1000", "2", "3"}, {"950", "t950", "4", "5"},
        {"1001", "t1001", "0", "6"}, {"1002", "t1002", "7", "0"},
    };
    std::size_t at = 0;
    for (const auto& sampling : samplings) {
        SCOPED_TRACE(sampling.stamp);
        store.StoreAlertData(
            test::batch({{1, sampling.first}, {2, sampling.second}}, sampling.stamp, sampling.date));
        // After "950", expression 1 has been stored three times, yet its columns are still those
        // of "t1000" with "(2>0)": the count grows, but an older stamp does not replace the latest
        // one.
        EXPECT_EQ(pushed(), whole());
        // Emptied midway: the next push starts from nothing.
        if (++at == 3) {
            store.deleteAllRows(AlertStore::Table::Occurrences);
            EXPECT_EQ(pushed(), json::array());
        }
    }
    // Only the samplings after the emptying count. "1001" stored just the second expression and
    // "1002" just the first, so each has the count 1 and its own date.
    EXPECT_EQ(pushed(), (json{{"t1002", "1", "1", "(7>0)"}, {"t1001", "1", "2", "(6>0)"}}));
}

// The summary push reads beside the sampler: each summary shows every expression as of one
// sampling, never some rows of a sampling being stored beside the rows of the one before it.
TEST_F(AlertStoreTest, ASummaryShowsWholeSamplingsWhileTheyAreStored) {
    constexpr int kExpressions = 12;
    constexpr int kSamplings = 150;
    // Every expression tests uid 1, so one value decides all twelve, and each sampling stores
    // either all of them or none.
    for (int i = 1; i <= kExpressions; ++i)
        ASSERT_EQ(add("E" + std::to_string(i) + ",1,($1$>0)"), std::to_string(i));
    store.HandleAlertsData(alertFolder);
    // Sampling s holds every expression on the value s, so its count and its text both say s.
    std::atomic<bool> stored{false};
    // Stamps rise from 1001 to 1150, so the latest occurrence belongs to the newest sampling. The
    // flag is set after the last one and ends the reading loop below.
    std::thread sampler([&] {
        for (int s = 1; s <= kSamplings; ++s)
            store.StoreAlertData(test::batch({{1, std::to_string(s)}}, std::to_string(1000 + s),
                                             "sampling " + std::to_string(s)));
        stored = true;
    });
    // Compares every element with the count of the first. If that is "7", each must show "7",
    // "(7>0)" and "sampling 7". Null passes, since a read may come before the first sampling is
    // stored.
    const auto wholeSampling = [&](const json& summary) {
        if (summary.is_null()) return true;
        if (!summary.is_array() || summary.size() != static_cast<std::size_t>(kExpressions)) return false;
        const std::string count = summary[0]["Count"].get<std::string>();
        for (const json& element : summary) {
            if (element["Count"] != count || element["AlertExpressionwithuid"] != "(" + count + ">0)" ||
                element["Timestamp"] != "sampling " + count)
                return false;
        }
        return true;
    };
    int reads = 0;
    std::vector<std::string> mixed;
    while (!stored) {
        json summary;
        store.GetAlertSummary(summary);
        ++reads;
        // Mixed summaries are collected, not asserted here: a failed ASSERT would leave the test
        // with the thread unjoined, and destroying it would end the whole process.
        if (!wholeSampling(summary)) mixed.push_back(summary.dump());
    }
    sampler.join();
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " of " << reads << " summaries mixed samplings, first "
                               << (mixed.empty() ? "" : mixed.front());
    json summary;
    store.GetAlertSummary(summary);
    ASSERT_TRUE(wholeSampling(summary)) << summary.dump();
    // After the join, all 150 samplings must be counted. This also rules out a null summary, which
    // wholeSampling accepts.
    EXPECT_EQ(summary[kExpressions - 1]["Count"], std::to_string(kSamplings));
}

TEST_F(AlertStoreTest, WritesAReportThatParsesAndShowsValuesAsText) {
    // The first batch's second value contains "b" and the next one's does not, so "hot" occurs
    // once and "odd" twice.
    add("hot,3,($1$>1)&&($2$@b)");
    add("odd,1,($1$>1)");
    store.HandleAlertsData(alertFolder);
    const std::string path = store.reportPath();
    // rfind with position 0 matches only at the start, so this checks the prefix of the path.
    EXPECT_EQ(path.rfind(alertFolder + "VornAlerts_", 0), 0u) << path;
    store.StoreAlertData(test::batch({{1, "5"}, {2, "<b>&'"}}));
    store.StoreAlertData(test::batch({{1, "6"}, {2, "x"}}));
    store.closeReport();
    EXPECT_FALSE(store.reportOpen());
    const std::string page = test::readFile(path);
    EXPECT_EQ(test::occurrences(page, "color:red !important;\">Error"), 1u);
    EXPECT_EQ(test::occurrences(page, "color:blue !important;\">Information"), 2u);
    // The first sampling gives two detail rows for "hot" and one for "odd", the second one more
    // for "odd": 4.
    EXPECT_EQ(test::occurrences(page, "class='alertDetail'"), 4u);
    EXPECT_NE(page.find("<th>&lt;b&gt;&amp;&#39;</th>"), std::string::npos);
    // The value must not be in the page unescaped, or a browser would read it as markup.
    EXPECT_EQ(page.find("<b>&'"), std::string::npos);
    EXPECT_NE(page.find("<th>Expression2</th><th>odd</th><th>Information</th><th>2</th>"), std::string::npos);
    EXPECT_NE(page.find("<th>Expression1</th><th>hot</th><th>Error</th><th>1</th>"), std::string::npos);
    // The closing tags are 14 characters long, so nothing may follow them, not even a line break.
    EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
    // An empty result means no message and exit status 0. Without xmllint installed, the shell's
    // error text makes this fail.
    EXPECT_EQ(test::xmllint(path), "");
}

TEST_F(AlertStoreTest, AReportWithoutOccurrencesHoldsOnlyHeadRows) {
    store.HandleAlertsData(alertFolder);
    const std::string first = store.reportPath();
    store.closeReport();
    const std::string page = test::readFile(first);
    // One head row is written on opening, the other on closing; an unfinished report holds one
    // "<tr".
    EXPECT_EQ(test::occurrences(page, "<tr"), 2u);
    EXPECT_EQ(test::xmllint(first), "");
}

TEST_F(AlertStoreTest, AReportThatCannotOpenIsRefusedAndNamesNone) {
    store.HandleAlertsData(alertFolder);
    const std::string opened = store.reportPath();
    // The store does not create the folder; a report that cannot be opened raises an error.
    EXPECT_THROW(store.HandleAlertsData(alertFolder + "missing/"), std::runtime_error);
    EXPECT_FALSE(store.reportOpen());
    EXPECT_FALSE(std::filesystem::exists(alertFolder + "missing"));
    // The path stays the last report's, a file that exists.
    EXPECT_EQ(store.reportPath(), opened);
    std::string name;
    store.getReportFileName(name);
    EXPECT_EQ(json::parse(name), json::array({opened}));
    EXPECT_TRUE(std::filesystem::exists(opened));
    // The report open before was left unfinished; occurrences and the close write nowhere.
    add("A>1,3,($1$>1)");
    store.StoreAlertData(test::batch({{1, "5"}}));
    // Parameter rows are emptied even when no report is there to take them.
    EXPECT_EQ(count("SELECT * FROM VornAlertTable3;"), 0);
    store.closeReport();
    // The second page is written on closing, so its absence marks the report as unfinished.
    EXPECT_EQ(test::readFile(opened).find("<div id=\"page2\""), std::string::npos);
    // Finding the head row also proves that the file was read: a missing file reads as empty text
    // and would pass the check above.
    EXPECT_EQ(test::occurrences(test::readFile(opened), "<tr"), 1u);
    EXPECT_FALSE(std::filesystem::exists(alertFolder + "missing"));
}

TEST_F(AlertStoreTest, ANewReportLeavesTheOpenOneUnfinished) {
    store.HandleAlertsData(alertFolder);
    const std::string first = store.reportPath();
    // Names carry milliseconds; a second report in the same millisecond would reuse the file.
    std::string second = first;
    for (int i = 0; i < 1000 && second == first; ++i) {
        // The loop ends at the first different name, so the first file is not opened again after
        // that.
        store.HandleAlertsData(alertFolder);
        second = store.reportPath();
    }
    ASSERT_NE(second, first);
    // Closing finishes only the latest report.
    store.closeReport();
    EXPECT_EQ(test::readFile(first).find("<div id=\"page2\""), std::string::npos);
    EXPECT_NE(test::readFile(second).find("<div id=\"page2\""), std::string::npos);
}

}  // namespace
}  // namespace vorn
