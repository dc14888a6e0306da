// The HTML alert report of AlertStore: one file per alert run, an "Alert Data" tab with a row per
// occurrence and hidden rows of its values, and an "Alert Summary" tab written when the run ends.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/AppHelpers.h"
#include "engine/AlertStore.h"
#include "engine/AlertStoreSql.h"

namespace vorn {
namespace {

using namespace alertsql;

// Expanding depends on the order of the rows: expandMe starts at the clicked heading row, collects
// the rows of class alertDetail that follow it, and stops at the first row without that class,
// which is the next occurrence's heading.
constexpr std::string_view kHead =
    "<html><head><title>Vorn Alert</title>"
    "<script type=\"text/javascript\">"
    "function show(list){if(!list)return;if(list.length===undefined)list=[list];"
    "for(var i=0;i<list.length;i++)list[i].style.display='block';}"
    "function hide(list){if(!list)return;if(list.length===undefined)list=[list];"
    "for(var i=0;i<list.length;i++)list[i].style.display='none';}"
    "</script>"
    "<script type=\"text/javascript\">"
    "function highlightLink(target){var a=document.getElementById('li1');var "
    "b=document.getElementById('li2');"
    "a.classList.remove('tbActive');b.classList.remove('tbActive');"
    "if(target==='page1'){a.classList.add('tbActive');}else{b.classList.add('tbActive');}}"
    "function activateTab(pageId){var tabs=document.getElementById('tabCtrl');var page=null;"
    "for(var i=0;i<tabs.children.length;i++){var child=tabs.children[i];"
    "if(child.id===pageId){child.style.display='block';page=child;}else{child.style.display='none';}}"
    "var notes=document.getElementsByClassName('dummypage');"
    "if(pageId==='page2'&&!document.getElementById('page2')){show(notes);}else{hide(notes);}"
    "highlightLink(pageId);}"
    "function GotoSummary(){highlightLink(document.getElementById('tb2'));activateTab('page2');}"
    "</script>"
    "<script type=\"text/javascript\">"
    "function expandMe(cell){var row=cell.parentNode.nextElementSibling;var rows=[];"
    "while(row&&row.classList.contains('alertDetail')){rows.push(row);row=row.nextElementSibling;}"
    "if(rows.length===0)return;var shown=rows[0].style.display==='table-row';"
    "for(var i=0;i<rows.length;i++)rows[i].style.display=shown?'none':'table-row';"
    "cell.textContent=shown?'+':'-';}"
    "</script>"
    "<style type=\"text/css\">"
    "body{font-family:'quorl clear',sans-serif;font-size:13px;color:#ffffff;background-color:#0b3d45;}"
    "table{width:97vw;border-collapse:collapse;}"
    ".headTable{color:#ffffff;font-weight:bold;background-color:#1f5fbf;}"
    ".alertDetail{color:#404040;background-color:#ffffff;}"
    ".mainHeading{text-align:center;}"
    "</style>"
    "<style type=\"text/css\">"
    "#header{background-color:#ffffff;height:33px;border-radius:8px 8px 0 0;}"
    "#header ul{list-style:none;margin:0;padding:0;}"
    "#header li{float:left;width:110px;line-height:33px;text-align:center;}"
    "#header li a{color:#0b3d45;text-decoration:none;}"
    "#header li.tbActive{background-color:#d3d3d3;font-weight:bolder;}"
    "#content{height:74vh;overflow-y:scroll;background-color:#d3d3d3;color:#000000;border-radius:0 0 8px "
    "8px;}"
    "</style>"
    "</head><body onload=\"highlightLink('page1');\">";

// Joined in this order, the pieces leave the "content", "tabCtrl" and "page1" divs and the data
// table open, so rows can be appended as alerts fire. activateTab shows one child of "tabCtrl";
// while there is no "page2" yet, the summary tab shows the "page3" note instead.
const std::string_view kTabBar[] = {
    "<h3 class=\"mainHeading\">",
    "Vorn Alert Summary",
    "</h3>",
    "<div id=\"header\"><ul>",
    "<li id=\"li1\">",
    "<a href=\"javascript:activateTab('page",
    "1')\" onclick=\"highlightLink(this);\" id=\"tb1\">",
    "Alert Data",
    "</a></li>",
    "<li id=\"li2\">",
    "<a href=\"javascript:activateTab('page",
    "2')\" onclick=\"highlightLink(this);\" id=\"tb2\">",
    "Alert Summary",
    "</a></li>",
    "</ul></div>",
    "<div id=\"content\"><div id=\"tabCtrl\"><div id=\"page3\" class=\"page3 dummypage\" style=\"display: "
    "none;\" "
    "name=\"Alert Summary\"><h4>Stop Alerts from UI to see the alert summary.</h4></div>",
    "<div id=\"page1\" style=\"display: block;\" name=\"Alert Data\">",
    "<table><tr class=\"headTable\"><th> </th><th>Alert Name</th><th>DateTime</th><th>Level</th></tr>",
};

// The three heading rows differ in the label and colour of their last cell. Their placeholders
// must stay spelled as LogAlertData passes them, since fill copies an unknown one out as it
// stands.
constexpr std::string_view kInformationRow =
    "<tr style=\" font - size:13px\"><th style='cursor: pointer;font-weight:bold; font-size:23px; "
    "colour:blue;cursor: "
    "pointer; ' onclick='expandMe(this);'>+</th><th><a style='cursor:pointer;' "
    "onclick='GotoSummary();'>$EXP_ROW$</a></th><th>$DT$</th><th style=\"color:blue "
    "!important;\">Information</th></tr>";
constexpr std::string_view kWarningRow =
    "<tr style=\" font - size:13px\"><th style='cursor: pointer;font-weight:bold; font-size:23px; "
    "colour:blue;cursor: "
    "pointer; ' onclick='expandMe(this);'>+</th><th><a style='cursor:pointer;' "
    "onclick='GotoSummary();'>$EXP_ROW$</a></th><th>$DT$</th><th style=\"color:orange "
    "!important;\">Warning</th></tr>";
constexpr std::string_view kErrorRow =
    "<tr style=\" font - size:13px\"><th style='cursor: pointer;font-weight:bold; "
    "font-size:23px;colour:blue;cursor: "
    "pointer; ' onclick='expandMe(this);'>+</th><th><a style='cursor:pointer;' "
    "onclick='GotoSummary();'>$EXP_ROW$</a></th><th>$DT$</th><th style=\"color:red "
    "!important;\">Error</th></tr>";
// The row starts hidden, and expandMe switches it between "none" and "table-row". Its first cell
// spans two columns, so that three cells fill the four columns of the table.
constexpr std::string_view kDetailRow =
    "<tr style=\" font - size:13px; display:none; border-bottom:1px solid lightgrey;\" "
    "class='alertDetail'><th "
    "colspan='2'>$GRP$</th><th>$PRM_NAME$</th><th>$PRM_VAL$</th></tr>";
// Adjoining literals are joined before fill sees them, so the last placeholder is found as
// "$COUNT$" although it is split over two lines.
constexpr std::string_view kSummaryRow =
    "<tr style=\" font - size:13px\" bgcolor = "
    "\"White\"><th>$EXP_NO$</th><th>$NEW_EXP$</th><th>$LVL$</th><th>$"
    "COUNT$</th></tr>";

// Each character is looked at once, so an escape is not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Both quote characters are covered too, which lets the result stand inside a
// quoted attribute.
void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

// Fills a row template in one pass: each placeholder is replaced by its text, escaped, and an
// inserted text is never scanned for placeholders.
std::string fill(std::string_view pattern,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out;
    out.reserve(pattern.size() + 64);
    std::size_t at = 0;
    while (at < pattern.size()) {
        bool replaced = false;
        if (pattern[at] == '$') {
            for (const auto& [name, value] : fields) {
                // The closing "$" belongs to the name, so none of the names used here is the
                // beginning of another and the order of the fields does not matter.
                if (pattern.compare(at, name.size(), name) == 0) {
                    appendEscaped(out, value);
                    at += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        // A "$" that starts no given placeholder is copied like any other character, which also
        // moves the loop on.
        if (!replaced) out += pattern[at++];
    }
    return out;
}

// A level outside 1 to 3 gives an empty cell in the summary, whereas LogAlertData shows such a
// level with the information row.
const char* levelName(std::int32_t level) {
    switch (level) {
        case 1:
            return "Information";
        case 2:
            return "Warning";
        case 3:
            return "Error";
        default:
            return "";
    }
}

}  // namespace

// Without an open report this does nothing, so alerts are still evaluated and stored when no
// report is running. After a failed write the stream keeps its error flag, and nothing more is
// added behind the gap.
void AlertStore::write(const std::string& text) {
    if (report_ != nullptr && std::ferror(report_) == 0) std::fwrite(text.data(), 1, text.size(), report_);
}

// The pointer is cleared after fclose, so a second call, as from detach after closeReport, does
// nothing. No summary is written here; that is closeReport's part.
void AlertStore::closeReportFile() {
    if (report_ == nullptr) return;
    std::fclose(report_);
    report_ = nullptr;
}

// Starts a run: the occurrences of the last one are emptied first, so the summary at the end
// counts this run alone. By the time an open can fail, those rows are gone and the earlier report
// is closed.
void AlertStore::HandleAlertsData(const std::string& folder) {
    deleteAllRows(Table::Occurrences);
    // The folder is joined to the name as it is, so it has to end with a separator.
    const std::string path =
        folder + "VornAlerts" + getTimeWithMilliseconds("_%d-%m-%Y_%HH-%M-%SS-") + ".html";
    closeReportFile();
    // A report that cannot be opened refuses the run, as a log that cannot be created does: a run
    // never names a report it does not write. The path stays the last report's. A link at the name
    // is not followed, so the report never writes through it to another file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw ReportRefused("the alert report cannot be opened: " + path + ": " + std::strerror(errno));
    report_ = ::fdopen(fd, "w");
    if (report_ == nullptr) {
        // The error is kept before close is called, because close may set errno itself.
        const int error = errno;
        ::close(fd);
        throw ReportRefused("the alert report cannot be opened: " + path + ": " + std::strerror(error));
    }
    // The path is taken over once the stream is open; both refusals above leave it unchanged.
    reportPath_ = path;
    writeReportHeader();
}

void AlertStore::writeReportHeader() {
    if (report_ == nullptr) return;
    std::string text(kHead);
    for (const std::string_view piece : kTabBar) text += piece;
    write(text);
}

// Turns the rows of the parameter table into one heading row and a hidden row per value, then
// empties the table. It must run right after EvaluateExpression has filled it for one occurrence;
// with no parameter rows, not even a heading is written.
void AlertStore::LogAlertData(std::int32_t level) {
    sqlite3_stmt* read = statement(kReadParams);
    if (read == nullptr) return;
    std::string text;
    {
        Use use(read);
        // Index and time are the same for all the rows of an occurrence, so the heading is made
        // from the first of them.
        bool first = true;
        while (sqlite3_step(read) == SQLITE_ROW) {
            if (first) {
                const std::string_view pattern = level == 2   ? kWarningRow
                                                 : level == 3 ? kErrorRow
                                                              : kInformationRow;
                const std::string name = "Expression" + columnText(read, 0);
                const std::string dateTime = columnText(read, 1);
                text += fill(pattern, {{"$EXP_ROW$", name}, {"$DT$", dateTime}});
                first = false;
            }
            const std::string group = columnText(read, 3);
            const std::string name = columnText(read, 4);
            const std::string value = columnText(read, 5);
            text += fill(kDetailRow, {{"$GRP$", group}, {"$PRM_NAME$", name}, {"$PRM_VAL$", value}});
        }
    }
    write(text);
    // The next occurrence must find the table empty, or its heading would be followed by the
    // values of this one too. The block above has already ended the read of that table.
    deleteAllRows(Table::Parameters);
}

void AlertStore::closeReport() {
    if (report_ == nullptr) return;
    // This closes the data table and "page1", so that the summary's "page2" becomes its sibling
    // under "tabCtrl", where activateTab looks for it.
    write("</table></div>");
    writeReportSummary();
    closeReportFile();
}

// Must follow the closing tags that closeReport writes. The count comes from the occurrence table,
// so the occurrences have to be still there when the run ends.
void AlertStore::writeReportSummary() {
    if (report_ == nullptr) return;
    std::string text =
        "<div id=\"page2\" style=\"display: none;\" name=\"Alert Summary\">"
        "<table><tr class=\"headTable\"><th>Alert Name</th><th>Alert "
        "Expression</th><th>Level</th><th>Count</th></tr>";
    if (sqlite3_stmt* read = statement(kReportSummary)) {
        Use use(read);
        while (sqlite3_step(read) == SQLITE_ROW) {
            const std::string number = "Expression" + std::to_string(sqlite3_column_int(read, 3));
            // The operators are replaced before fill escapes the text. The other way round, an
            // apostrophe escaped as "&#39;" would have its "#" taken for an operator and come out
            // as "& Notcontaining 39;".
            const std::string expression = ReplaceOperator(columnText(read, 0));
            const std::string count = std::to_string(sqlite3_column_int64(read, 4));
            text += fill(kSummaryRow, {{"$EXP_NO$", number},
                                       {"$NEW_EXP$", expression},
                                       {"$LVL$", levelName(sqlite3_column_int(read, 1))},
                                       {"$COUNT$", count}});
        }
    }
    // The three closing divs are those of "page2", "tabCtrl" and "content".
    text += "</table></div></div></div></body></html>";
    write(text);
}

}  // namespace vorn
