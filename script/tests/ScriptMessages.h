#pragma once
// The exact texts of the script engine's replies and status messages, as the tests expect them.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorn::test {

// {"Command":<name>,"CommandStatus":{"Message":"<name> Success","Status":"Success"}[,"Data":<data>]}.
inline std::string success(const std::string& name, const std::string& data = "") {
    return R"({"Command":")" + name + R"(","CommandStatus":{"Message":")" + name +
           R"( Success","Status":"Success"})" + (data.empty() ? "" : R"(,"Data":)" + data) + "}";
}

inline std::string failure(const std::string& name, const std::string& message) {
    return R"({"Command":")" + name + R"(","CommandStatus":{"Message":")" + name + " " + message +
           R"(","Status":"error"}})";
}

inline std::string rowStatus(int index, const char* status) {
    return success("RowStatus", nlohmann::json{{"Row", index}, {"Status", status}}.dump());
}
inline std::string lineStatus(nlohmann::json r, int index, const char* status) {
    r["Index"] = index;
    r["Row"] = index;
    r["Status"] = status;
    return success("ScriptCommandLineStatus", r.dump());
}
inline std::string scriptStatus(const char* status, const char* message = nullptr) {
    return success(
        "ScriptStatus",
        nlohmann::json{{"Message", message != nullptr ? message : status}, {"Status", status}}.dump());
}
inline const std::string kStarted = success("ExecuteScripts", R"({"Message":"Script execution started"})");
inline const std::string kValidated = success("ExecuteScripts");
inline const std::string kStopped = success("StopScripts", R"({"Message":"Script Stopped"})");
// The run's error reply: it says why the run failed.
inline std::string runError(const std::string& why) {
    const std::string quoted = nlohmann::json(why).dump();  // as the reply's text holds it
    return failure("ExecuteScripts", " Error running the script. " + quoted.substr(1, quoted.size() - 2));
}

// The messages of one operation row that succeeds.
inline std::vector<std::string> rowSucceeds(const nlohmann::json& r, int index) {
    return {rowStatus(index, "In progress"), lineStatus(r, index, "In Progress"), rowStatus(index, "Success"),
            lineStatus(r, index, "Success")};
}

// The messages of a run from "ExecuteScripts" to its first row.
inline std::vector<std::string> runBegins() {
    return {kStarted, kValidated, scriptStatus("Execution In-Progress")};
}

// The messages of one operation row that fails with the message, and the run's error reply.
inline std::vector<std::string> rowFails(const nlohmann::json& r, int index, const std::string& message) {
    nlohmann::json failed = r;
    failed["Message"] = message;
    return {rowStatus(index, "In progress"),     lineStatus(r, index, "In Progress"),
            rowStatus(index, "Failure"),         scriptStatus("Execution Failed", message.c_str()),
            lineStatus(failed, index, "Failed"), runError(message)};
}

inline void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// A script row; the fields not given hold the empty text.
inline nlohmann::json row(const char* command, const char* component = "", const char* a1 = "",
                          const char* a2 = "", const char* a3 = "", const char* a4 = "") {
    return {{"Command", command}, {"Component", component}, {"Arg1", a1}, {"Arg2", a2}, {"Arg3", a3},
            {"Arg4", a4}};
}

// The whole run of a script of operation rows that all succeed.
inline std::vector<std::string> rowsSucceed(const std::vector<nlohmann::json>& rows) {
    std::vector<std::string> out = runBegins();
    for (std::size_t i = 0; i < rows.size(); ++i) append(out, rowSucceeds(rows[i], static_cast<int>(i)));
    append(out, {kStopped, scriptStatus("Execution Successful")});
    return out;
}

// The whole run of "Start Loop" of two passes over "Delay" "1-Sec", then "Stop Loop".
inline std::vector<std::string> loopOfTwoPasses() {
    const nlohmann::json delay = row("Delay", "", "1-Sec"), end = row("Stop Loop");
    nlohmann::json loop = row("Start Loop");
    std::vector<std::string> out = runBegins();
    for (int pass = 1; pass <= 2; ++pass) {
        loop["Arg1"] = pass;
        append(out, {rowStatus(0, "In progress"), lineStatus(loop, 0, "In Progress")});
        append(out, rowSucceeds(delay, 1));
        append(out, {rowStatus(0, "Success"), lineStatus(loop, 0, "Success")});
    }
    append(out, {rowStatus(2, "Success"), lineStatus(end, 2, "Success"), kStopped,
                 scriptStatus("Execution Successful")});
    return out;
}

}  // namespace vorn::test
