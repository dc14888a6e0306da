// The workload commands through the dispatcher in observer mode, over workloads of the test's own:
// whole replies, kind order, companions, refusals and the running-test records.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/CommandFactoryImpl.h"
#include "app/ServiceManager.h"
#include "app/tests/CommandTestSupport.h"
#include "workloads/WorkloadCmdHandler.h"
#include "workloads/WorkloadResults.h"
#include "workloads/WorkloadsController.h"

namespace vorn {
namespace {

using nlohmann::json;

// Records the entries it is run and stopped with; answers a set code, leaves an "err", or throws.
class FakeWorkload : public api::IWorkloadApi, public StartCheck {
  public:
    std::int32_t Init() override { return 0; }
    // What a start is checked with before any kind runs: a refused selection, or a code.
    std::int32_t checkStart(json& entry) override {
        // The entry is recorded before the check can refuse it, so a test can tell a refused check
        // from one that was not reached: after a request with two entries of one kind, `checks` is
        // still empty.
        checks.push_back(entry);
        // The refusal by exception comes before the refusal by code, so when a test sets both, the
        // exception wins and the entry is left as it came.
        if (!selectionRefusal.empty()) throw SelectionRefused(selectionRefusal);
        // The reason goes into the entry only along with a failing code. A test that sets `err`
        // for Run alone therefore still passes this check, and its text first appears when the
        // kind is run.
        if (checkResult != 0 && !err.empty()) entry["err"] = err;
        return checkResult;
    }
    std::int32_t Run(json& entry) override {
        // The copy is taken before anything below can throw or write to the entry. `runs`
        // therefore holds what the controller passed, without "err", and counts failed and
        // throwing attempts as well as good ones.
        runs.push_back(entry);
        if (throwOnRun) throw std::runtime_error("walk failed");
        if (!err.empty()) entry["err"] = err;
        // Only a run that answers 0 shows up in GetStatus. A failed or throwing run leaves the
        // earlier status as it was, which is null for a fresh fake.
        if (runResult == 0) status = entry;
        return runResult;
    }
    std::int32_t Stop(json& entry) override {
        // As in Run, the copy comes first, so a stop that throws or answers an error still counts
        // as an attempt. The tests that take a kind back rely on this count.
        stops.push_back(entry);
        if (throwOnStop) throw std::runtime_error("stop failed");
        // Unlike checkStart, the reason is written whatever the code is. A test that wants a plain
        // success has to clear `stopErr` as well as set `stopResult` to 0, or keep its assertions
        // off the entry.
        if (!stopErr.empty()) entry["err"] = stopErr;
        // A stop with any other code leaves the status in place, so this fake goes on reporting a
        // run after a failed stop. The last test therefore asks GetStatus of the kinds that
        // stopped with 0, not of the CPU kind.
        if (stopResult == 0) status = nullptr;
        return stopResult;
    }
    // What runs: the entry of the last run until a stop, or until a test ends its workers (null).
    json GetStatus() override { return status; }

    // A default json is null, which is what GetStatus answers when nothing runs, so a fresh fake
    // starts out idle.
    json status;
    // The three lists keep entries in call order and are not emptied between requests. A test that
    // reuses a fake compares with a count taken earlier or makes new fakes.
    std::vector<json> checks;
    std::vector<json> runs;
    std::vector<json> stops;
    std::int32_t runResult = 0;
    std::int32_t stopResult = 0;
    std::string err;
    std::string stopErr;
    bool throwOnRun = false;
    bool throwOnStop = false;
    std::int32_t checkResult = 0;
    std::string selectionRefusal;
};

using Workloads = std::map<std::string, std::shared_ptr<FakeWorkload>>;

// Drives a real controller, handler and service manager with fake workloads behind them. Requests
// go in as JSON text and replies are collected by the observer, while the tests also call the
// controller directly for the codes that a reply does not show. SetUp gives each test a controller
// of variant 1; a test that changes `offered` or needs another variant calls build again.
class WorkloadsControllerTest : public ::testing::Test {
  protected:
    // Replaces the controller and the manager, and with them the record of what runs, but keeps
    // `available` and its fakes. A kind that an earlier controller had started is therefore free
    // for the new one, although its fake may still report a status.
    void build(std::int32_t variant) {
        WorkloadsController::Platform platform;
        platform.variant = variant;
        // The lambda looks into `available` at each call, not at build time, so a test may add,
        // replace or remove a workload later and the same controller meets the change.
        platform.getWorkload = [this](const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out) {
            if (auto it = available.find(kind); it != available.end()) {
                out = it->second;
                return 0;
            }
            // The out pointer is emptied on failure so that the caller cannot go on with a
            // workload left in it from before.
            out.reset();
            // The conditional binds looser than `||`, so any of the four names gives 1 and every
            // other name gives 2006. "DG", known but not in the default map, gives 1; "NPU" gives
            // 2006.
            return kind == "CPU" || kind == "MEM" || kind == "GFX" || kind == "DG" ? 1 : 2006;
        };
        // Two packages and three logical processors are small, unequal counts, so a companion
        // entry shows which count filled which list: "pkg-range" becomes {0, 1} and "core-range"
        // {0, 1, 2}.
        platform.packageCount = [] { return 2; };
        platform.logicalProcessorCount = [] { return 3; };
        // The function is copied here. Assigning `offered` afterwards has no effect on this
        // controller, so a test sets it first and then calls build.
        platform.offeredCatalogue = offered;
        // The reply lambda goes through the `manager` member when a reply is sent, not when it is
        // created. That lets the controller be built first, which the handler below needs, and
        // makes its replies go to the manager that exists at that moment.
        controller = std::make_unique<WorkloadsController>(
            platform, [this](CommMsg response) { return manager->sendOneResponse(std::move(response)); });
        auto factory = std::make_unique<CommandFactoryImpl>();
        factory->addHandler(CommandHandlerKind::Workload, std::make_shared<WorkloadCmdHandler>(*controller));
        manager = std::make_unique<ServiceManager>(std::move(factory));
        manager->setMode(ServiceManager::kObserverMode);
        // The manager is handed the address of a member. `observer` is declared before `manager`,
        // so it is destroyed after it and the address stays good for the manager's whole life.
        manager->registerObserver(&observer);
    }
    // With variant 1 a Thermal Workload brings no companion, so in tests that do not rebuild, one
    // entry started gives one reply.
    void SetUp() override { build(1); }

    // Runs one request and gives every reply text.
    std::vector<std::string> run(const json& request) {
        // The observer keeps texts from earlier requests, and clearing it makes the result hold
        // this request's replies alone. A test that calls the controller directly and wants the
        // texts has to clear it itself.
        observer.clear();
        // The request is turned into text and parsed again on the way in, as a client's would be.
        // The texts are read right after this returns, so the tests depend on every reply having
        // been sent by then.
        manager->processCommand(CommMsg(request.dump()));
        return observer.texts();
    }
    // Takes "params" as it is given, even when it is an empty array, so malformed requests can be
    // built with it. A braced list of entries picks the overload further down, which wraps them in
    // an array and comes back here.
    static json start(json params) { return {{"Command", "StartWorkload"}, {"params", std::move(params)}}; }
    static json stop(json params) { return {{"Command", "StopWorkload"}, {"params", std::move(params)}}; }
    // A list of entries: {entry} is an array of one entry with every compiler (clang takes a
    // braced single json for a copy of it).
    static json start(std::initializer_list<json> entries) { return start(list(entries)); }
    static json stop(std::initializer_list<json> entries) { return stop(list(entries)); }
    static json list(std::initializer_list<json> entries) {
        json out = json::array();
        for (const json& entry : entries) out.push_back(entry);
        return out;
    }
    // The standard valid CPU start. Its level of 80 also fits the catalogue used further down,
    // which offers 50 to 100 in steps of 10: 80 is 50 plus three steps. Each call gives a fresh
    // value, so tests can change their copy freely.
    static json avx2() {
        return {{"workload", "CPU"},    {"core-test", "AVX2"}, {"pkg-range", {0}},
                {"core-range", {2, 3}}, {"pwr-level", 80},     {"workload-str", "0;AVX2"}};
    }

    // "DG" is left out on purpose of the lookup above: it is a known kind that this machine lacks.
    // A test that needs it to exist adds it to the map. The fakes are shared pointers, so what a
    // test sets on them is what the controller meets.
    Workloads available = {
        {"CPU", std::make_shared<FakeWorkload>()},
        {"MEM", std::make_shared<FakeWorkload>()},
        {"GFX", std::make_shared<FakeWorkload>()},
    };
    std::function<std::string()> offered;  // null: starts are not checked against a catalogue
    test::RecordingObserver observer;
    // Declared before the manager, so it is destroyed after it: the manager's handler was given a
    // reference to this controller.
    std::unique_ptr<WorkloadsController> controller;
    std::unique_ptr<ServiceManager> manager;
};

// Replies are compared byte for byte. The JSON library writes object keys in sorted order, which
// fixes the order here, and the reply names the test and its text but leaves out the ranges and
// the level.
constexpr const char* kAvx2Running =
    R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},)"
    R"("Data":{"params":{"core-test":"AVX2","status":"Running","workload":"CPU","workload-str":"0;AVX2"}}})";
constexpr const char* kWrongFormat =
    R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : received message in wrong format","Status":"error"}})";

TEST_F(WorkloadsControllerTest, StartAndStopAnswerWithTheEntry) {
    EXPECT_EQ(run(start({avx2()})), std::vector<std::string>{kAvx2Running});
    ASSERT_EQ(available["CPU"]->runs.size(), 1u);
    // The entry reaches the workload as the client sent it. The "status" of the reply is not in
    // what the workload was given.
    EXPECT_EQ(available["CPU"]->runs[0], avx2());
    // A stop needs neither ranges nor level: the kind, the test and its text are enough, and they
    // come back in the reply with "Stopped".
    EXPECT_EQ(
        run(stop({{{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "0;AVX2"}}})),
        std::vector<std::string>{
            R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload Success","Status":"Success"},)"
            R"("Data":{"params":{"core-test":"AVX2","status":"Stopped","workload":"CPU","workload-str":"0;AVX2"}}})"});
    // Stopped: it starts again.
    EXPECT_EQ(run(start({avx2()})), std::vector<std::string>{kAvx2Running});
}

TEST_F(WorkloadsControllerTest, RefusedRequestsStartNothing) {
    // Both helpers take the entry by value, so each case is made from its own copy and a change
    // does not leak into the next one.
    auto without = [](json entry, const char* key) {
        entry.erase(key);
        return entry;
    };
    auto with = [](json entry, const char* key, json value) {
        entry[key] = std::move(value);
        return entry;
    };
    // Each of these gets the same reply, whether the entry, the list or a single field is at
    // fault. An unknown kind such as "NPU" belongs here too, unlike "DG", which is well formed and
    // gets "Workload not supported" in a later test. The last case puts a valid entry first, which
    // must not start either.
    const std::pair<const char*, json> cases[] = {
        {"AVX2 without a level", start({without(avx2(), "pwr-level")})},
        {"test names are case-sensitive", start({with(avx2(), "core-test", "avx2")})},
        {"no core-range", start({without(avx2(), "core-range")})},
        {"unknown kind", start({with(avx2(), "workload", "NPU")})},
        {"no params", json{{"Command", "StartWorkload"}}},
        {"params not an array", json{{"Command", "StartWorkload"}, {"params", avx2()}}},
        {"empty params", start(json::array())},
        {"entry not an object", start({"CPU"})},
        {"core-test a number", start({with(avx2(), "core-test", 4)})},
        {"a bad entry after a good one", start({avx2(), with(avx2(), "workload-str", 7)})},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(request), std::vector<std::string>{kWrongFormat});
    }
    // Checked once after the loop, because the fakes last through all cases: a single run in any
    // of them would leave an entry here.
    EXPECT_TRUE(available["CPU"]->runs.empty());
    EXPECT_EQ(controller->StartWorkloads(json::array(), CommMsg()), WorkloadsController::kWrongFormat);
    // A direct call shows the code behind the refusal. json::array is used so that the single
    // entry is certain to sit inside an array.
    EXPECT_EQ(controller->StartWorkloads(json::array({without(avx2(), "pwr-level")}), CommMsg()), 2206);
    // The validator has a code of its own for a test name it does not accept. The case matters:
    // "AVX2" passes and "avx2" gives 2037, while the client gets the general wrong-format reply
    // for the same entry.
    EXPECT_EQ(WorkloadsController::isValidCpuWorkload(with(avx2(), "core-test", "avx2")), 2037);
    // These tests are valid without "pwr-level", whereas AVX2 without it is refused above. A rule
    // that asked every CPU test for a level would break them.
    for (const char* test : {"pmax", "pmax-app", "turbo-bin", "ntdp"}) {
        EXPECT_EQ(
            WorkloadsController::isValidCpuWorkload(with(without(avx2(), "pwr-level"), "core-test", test)), 0)
            << test;
    }
}

// Every number of a start or stop is read whole, within what it takes, or the request is refused
// with what was typed and nothing starts; a whole number written as a fraction is read as the
// whole number.
TEST_F(WorkloadsControllerTest, NumbersAreReadWholeOrRefusedWithWhatWasTyped) {
    // The value is parsed from text so that it gets the JSON number type a client's text would
    // give: 9223372036854775808 is held as unsigned, 18446744073709551616 no longer fits 64 bits
    // and becomes a floating-point number, and 80.0 stays a fraction.
    auto with = [](json entry, const char* key, const char* text) {
        entry[key] = json::parse(text);
        return entry;
    };
    const json mem = {
        {"workload", "MEM"}, {"core-test", "Memory Read"}, {"pkg-range", {0}}, {"core-range", {0}}};
    const json dg = {{"workload", "DG"}, {"core-test", "GEMM"}, {"pwr-level", 100}};
    const json pmax = with(with(avx2(), "core-test", R"("pmax")"), "workload-str", R"("0;pmax")");
    // There are two ranges: a level may be negative as far as a 32-bit integer goes, while package
    // and processor numbers start at 0. The reason has to name the range of the field that was
    // refused.
    const std::string ints = ", not a whole number from -2147483648 to 2147483647";
    const std::string indexes = ", not a whole number from 0 to 2147483647";
    const std::string longText = "\"" + std::string(100'000, '7') + "\"";
    std::string longArray = "[0";
    // Builds an array of the numbers 0 to 19999. A refusal that printed the value in full would be
    // huge, and the expected text "an array" shows that it does not.
    for (int i = 1; i < 20'000; ++i) longArray += ", " + std::to_string(i);
    longArray += "]";
    const std::string longObject = R"({"k":)" + longText + "}";
    // Each case is one request with one entry, and `reason` is what follows the command name in
    // the message. The "DG" cases get the reason about their number although the fixture has no
    // such workload, so the numbers are judged before a missing workload is reported. The stop
    // cases are refused in the same way with nothing running.
    const struct {
        const char* command;
        json entry;
        std::string reason;
    } cases[] = {
        {"StartWorkload", with(avx2(), "pkg-range", "[9223372036854775808]"),
         ": pkg-range holds 9223372036854775808" + indexes},
        {"StartWorkload", with(avx2(), "pkg-range", "[0, 18446744073709551616]"),
         ": pkg-range holds 1.8446744073709552e+19" + indexes},
        {"StartWorkload", with(avx2(), "pkg-range", "[2147483648]"),
         ": pkg-range holds 2147483648" + indexes},
        {"StartWorkload", with(avx2(), "pkg-range", R"(["0"])"), ": pkg-range holds the text 0" + indexes},
        {"StartWorkload", with(avx2(), "pkg-range", "0"), ": pkg-range takes a list of whole numbers, not 0"},
        {"StartWorkload", with(avx2(), "core-range", "[0, 0.5]"), ": core-range holds 0.5" + indexes},
        // A negative processor would be passed over and the rest run as if it were not there.
        {"StartWorkload", with(avx2(), "core-range", "[0, -1]"), ": core-range holds -1" + indexes},
        {"StartWorkload", with(dg, "pkg-range", "[-1]"), ": pkg-range holds -1" + indexes},
        {"StartWorkload", with(avx2(), "core-range", "[-9223372036854775808]"),
         ": core-range holds -9223372036854775808" + indexes},
        {"StartWorkload", with(avx2(), "pwr-level", R"("80")"), ": pwr-level is the text 80" + ints},
        {"StartWorkload", with(avx2(), "pwr-level", "80.5"), ": pwr-level is 80.5" + ints},
        {"StartWorkload", with(avx2(), "pwr-level", "1e300"), ": pwr-level is 1e+300" + ints},
        {"StartWorkload", with(avx2(), "pwr-level", "null"), ": pwr-level is null" + ints},
        {"StartWorkload", with(mem, "pwr-level", "64.5"), ": pwr-level is 64.5" + ints},
        {"StartWorkload", with(dg, "pkg-range", "[4294967296]"), ": pkg-range holds 4294967296" + indexes},
        {"StartWorkload", with(pmax, "s1", "-5"), ": s1 is -5, not a whole number from 0 to 2147483647"},
        {"StartWorkload", with(pmax, "s0", "1.5"), ": s0 is 1.5, not a whole number from 0 to 2147483647"},
        {"StopWorkload", with(avx2(), "pkg-range", "[0.5]"), ": pkg-range holds 0.5" + indexes},
        // What was typed is shown as every refusal shows outside text: a long text by its first
        // 64 bytes and its length, control characters by their code, a list or an object by its
        // kind, whatever it holds.
        {"StartWorkload", with(avx2(), "pwr-level", longText.c_str()),
         ": pwr-level is the text " + std::string(64, '7') + "… (a text of 100000 bytes)" + ints},
        {"StartWorkload", with(avx2(), "pwr-level", R"("8\u001b[2J\u007f\u009b0")"),
         ": pwr-level is the text 8\\u001b[2J\\u007f\\u009b0" + ints},
        {"StartWorkload", with(avx2(), "core-range", ("[0, " + longText + "]").c_str()),
         ": core-range holds the text " + std::string(64, '7') + "… (a text of 100000 bytes)" + indexes},
        {"StartWorkload", with(avx2(), "pkg-range", R"(["\u001b]0;owned\u0007"])"),
         ": pkg-range holds the text \\u001b]0;owned\\u0007" + indexes},
        {"StartWorkload", with(avx2(), "pkg-range", longText.c_str()),
         ": pkg-range takes a list of whole numbers, not the text " + std::string(64, '7') +
             "… (a text of 100000 bytes)"},
        {"StartWorkload", with(avx2(), "pkg-range", longObject.c_str()),
         ": pkg-range takes a list of whole numbers, not an object"},
        {"StartWorkload", with(avx2(), "core-range", ("[" + longArray + "]").c_str()),
         ": core-range holds an array" + indexes},
        {"StartWorkload", with(avx2(), "pwr-level", longArray.c_str()), ": pwr-level is an array" + ints},
        {"StopWorkload", with(pmax, "s2", longObject.c_str()),
         ": s2 is an object, not a whole number from 0 to 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::vector<std::string> replies = run({{"Command", c.command}, {"params", list({c.entry})}});
        // The reason starts with ": ", which gives "StartWorkload : pkg-range holds ...". The
        // expected reply is built as JSON and dumped, so the backslashes and the non-ASCII dots
        // are escaped just as the library does in the real reply.
        const json expected = {
            {"Command", c.command},
            {"CommandStatus", {{"Message", std::string(c.command) + " " + c.reason}, {"Status", "error"}}}};
        EXPECT_EQ(replies, std::vector<std::string>{expected.dump()});
    }
    // The stop cases must not reach a workload either, so both lists are checked, for every kind
    // the fixture has.
    for (const auto& [kind, workload] : available) {
        EXPECT_TRUE(workload->runs.empty()) << kind;
        EXPECT_TRUE(workload->stops.empty()) << kind;
    }
    // Whole numbers written as fractions run as the whole numbers.
    EXPECT_EQ(run(start({with(with(avx2(), "pwr-level", "80.0"), "pkg-range", "[0.0]")})),
              std::vector<std::string>{kAvx2Running});
    ASSERT_EQ(available["CPU"]->runs.size(), 1u);
    // The texts are compared, not the values, because the JSON library holds 80 and 80.0 to be
    // equal. Only the dump shows that the workload got the integers 80 and 0 and not fractions.
    EXPECT_EQ(available["CPU"]->runs[0].dump(), avx2().dump());
}

TEST_F(WorkloadsControllerTest, ThermalWorkloadCompanionsByVariant) {
    // The entry has no level and names one package and one processor. A companion's wider ranges
    // therefore cannot have been copied from it.
    const json thermal = {{"workload", "CPU"},
                          {"core-test", "Thermal Workload"},
                          {"pkg-range", {0}},
                          {"core-range", {0}},
                          {"workload-str", "3;Thermal Workload"}};
    const std::string cpuReply =
        R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},)"
        R"("Data":{"params":{"core-test":"Thermal Workload","status":"Running","workload":"CPU","workload-str":"3;Thermal Workload"}}})";
    auto companionReply = [](const char* kind, const char* test, const char* str) {
        return std::string(
                   R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},)") +
               R"("Data":{"params":{"core-test":")" + test + R"(","status":"Running","workload":")" + kind +
               R"(","workload-str":")" + str + R"("}}})";
    };
    struct Case {
        std::int32_t variant;
        std::vector<std::string> replies;
        json companion;  // the entry the companion kind is run with; null: none
    };
    // Variant 0 adds the graphics load; 2, 3 and 5 add a memory load that differs in test and size
    // (64, 1024 and 64); 1, 4 and 6 add nothing. The ranges come from the fixture's counts: two
    // packages give {0, 1} and three logical processors give {0, 1, 2}. The graphics entry has no
    // "core-range".
    const Case cases[] = {
        {0,
         {cpuReply, companionReply("GFX", "Gfx", "20;Gfx")},
         {{"workload", "GFX"},
          {"core-test", "Gfx"},
          {"pwr-level", 100},
          {"workload-str", "20;Gfx"},
          {"pkg-range", {0, 1}}}},
        {1, {cpuReply}, nullptr},
        {2,
         {cpuReply, companionReply("MEM", "Memory Write", "12;Memory Write")},
         {{"workload", "MEM"},
          {"core-test", "Memory Write"},
          {"pwr-level", 64},
          {"workload-str", "12;Memory Write"},
          {"pkg-range", {0, 1}},
          {"core-range", {0, 1, 2}}}},
        {3,
         {cpuReply, companionReply("MEM", "Memory Read", "10;Memory Read")},
         {{"workload", "MEM"},
          {"core-test", "Memory Read"},
          {"pwr-level", 1024},
          {"workload-str", "10;Memory Read"},
          {"pkg-range", {0, 1}},
          {"core-range", {0, 1, 2}}}},
        {4, {cpuReply}, nullptr},
        {5,
         {cpuReply, companionReply("MEM", "Memory Read", "10;Memory Read")},
         {{"workload", "MEM"},
          {"core-test", "Memory Read"},
          {"pwr-level", 64},
          {"workload-str", "10;Memory Read"},
          {"pkg-range", {0, 1}},
          {"core-range", {0, 1, 2}}}},
        {6, {cpuReply}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        // Each variant gets new fakes as well as a new controller. Otherwise the counts of runs
        // and stops asserted below would include those of the variant before.
        available = {{"CPU", std::make_shared<FakeWorkload>()},
                     {"MEM", std::make_shared<FakeWorkload>()},
                     {"GFX", std::make_shared<FakeWorkload>()}};
        build(c.variant);
        EXPECT_EQ(run(start({thermal})), c.replies);
        // For a variant without companion this value is not used, since the branch below leaves
        // the round first.
        const std::string kind = c.variant == 0 ? "GFX" : "MEM";
        // With no companion the request must touch neither of the two other kinds. The rest of the
        // round is about the companion's stop and does not apply.
        if (c.companion.is_null()) {
            EXPECT_TRUE(available["MEM"]->runs.empty());
            EXPECT_TRUE(available["GFX"]->runs.empty());
            continue;
        }
        ASSERT_EQ(available[kind]->runs.size(), 1u);
        EXPECT_EQ(available[kind]->runs[0], c.companion);
        // Only the CPU test is recorded: the companion's kind starts again.
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 2117);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", kind}}), 0);
        // The stop takes the companion down too, with its stop entry.
        EXPECT_EQ(run(stop({thermal})).size(), 2u);
        // The client named the CPU kind alone, so this stop comes from what the controller kept
        // from the start.
        ASSERT_EQ(available[kind]->stops.size(), 1u);
        EXPECT_EQ(available[kind]->stops[0].at("workload-str"), c.companion.at("workload-str"));
        // The companion's stop entry is not its start entry: it carries the same text but no
        // level.
        EXPECT_FALSE(available[kind]->stops[0].contains("pwr-level"));
        // A CPU stop that names no test ends the companion as well: every worker of the run.
        EXPECT_EQ(run(start({thermal})), c.replies);
        const json bare = {{"workload", "CPU"}};
        const std::string companionStopped =
            R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload Success","Status":"Success"},)"
            R"("Data":{"params":{"core-test":")" +
            c.companion.at("core-test").get<std::string>() + R"(","status":"Stopped","workload":")" + kind +
            R"(","workload-str":")" + c.companion.at("workload-str").get<std::string>() + R"("}}})";
        // The CPU reply has just the kind and the status, since the stop named no test. The
        // companion's reply still has its test and text, because they come from the controller and
        // not from the request.
        EXPECT_EQ(
            run(stop({bare})),
            (std::vector<std::string>{
                R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload Success","Status":"Success"},)"
                R"("Data":{"params":{"status":"Stopped","workload":"CPU"}}})",
                companionStopped}));
        // One stop for each of the two thermal runs of this round. The count must stay at 2 after
        // the further CPU stop below, which has no companion left to end.
        ASSERT_EQ(available[kind]->stops.size(), 2u);
        EXPECT_EQ(available[kind]->stops[1].at("workload-str"), c.companion.at("workload-str"));
        // Once ended, a later CPU stop leaves the kind alone.
        EXPECT_EQ(run(stop({bare})).size(), 1u);
        EXPECT_EQ(available[kind]->stops.size(), 2u);
    }
}

TEST_F(WorkloadsControllerTest, RepliesComeInKindOrder) {
    const json mem = {{"workload", "MEM"}, {"core-test", "Memory Read"}};
    // The memory entry is first in the request, but the CPU reply comes first. A client has to
    // match replies by kind and not by their place in its own list.
    const auto replies = run(start({mem, avx2()}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], kAvx2Running);
    EXPECT_NE(replies[1].find(R"("workload":"MEM")"), std::string::npos);
    ASSERT_EQ(available["CPU"]->runs.size(), 1u);
    EXPECT_EQ(available["CPU"]->runs[0].at("core-test"), "AVX2");
    // The test that runs is the one recorded, and any successful stop clears the kind.
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 2117);
    // The stop names no test although AVX2 is recorded. The kind alone is enough to end the run
    // and clear its record.
    run(stop({{{"workload", "CPU"}}}));
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

// Walks one CPU fake through its failures in sequence. The steps build on each other: each one
// puts the fake back to a known state before the next, so moving a step changes what the following
// ones meet.
TEST_F(WorkloadsControllerTest, FailuresGetTheirReasons) {
    const std::string alreadyRunning =
        R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : Workload Already Running","Status":"error"}})";
    // This reason starts with a space of its own, hence the two spaces before the colon, where
    // "Already Running" has one. The comparison is exact, so the difference has to be kept.
    const std::string launchError =
        R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload  : Launch Error","Status":"error"}})";
    const std::string stopError =
        R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload  : Workload stop error","Status":"error"}})";

    run(start({avx2()}));
    EXPECT_EQ(run(start({avx2()})), std::vector<std::string>{alreadyRunning});
    EXPECT_EQ(controller->StartWorkloads(json::array({avx2()}), CommMsg()), 2117);
    // Two further starts were refused and neither reached Run.
    EXPECT_EQ(available["CPU"]->runs.size(), 1u);

    // A failed stop keeps the kind running.
    available["CPU"]->stopResult = 1;
    EXPECT_EQ(run(stop({avx2()})), std::vector<std::string>{stopError});
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 2117);
    available["CPU"]->stopResult = 0;
    available["CPU"]->throwOnStop = true;
    // A stop that throws gives the client the same reply as one that answers 1: the exception ends
    // in the controller and its text is not passed on.
    EXPECT_EQ(run(stop({avx2()})), std::vector<std::string>{stopError});
    available["CPU"]->throwOnStop = false;
    // This successful stop clears the record. Without it the starts below would be refused as
    // already running and would not get as far as the launch failure.
    run(stop({avx2()}));

    available["CPU"]->runResult = 2207;
    EXPECT_EQ(run(start({avx2()})), std::vector<std::string>{launchError});
    // The workload's own code comes back unchanged. That this start reaches the workload again
    // also shows that the failed one before it was not recorded.
    EXPECT_EQ(controller->StartWorkloads(json::array({avx2()}), CommMsg()), 2207);
    // With a reason left in the entry, the reply carries that text in place of the general launch
    // error.
    available["CPU"]->err = "Workload binary not matching";
    EXPECT_EQ(
        run(start({avx2()})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Workload binary not matching","Status":"error"}})"});
    available["CPU"]->err.clear();
    available["CPU"]->runResult = 0;
    available["CPU"]->throwOnRun = true;
    EXPECT_EQ(run(start({avx2()})), std::vector<std::string>{launchError});
    // A throwing start leaves no record, so the kind can be started again at once.
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);

    // A kind without workload; an earlier kind stays started.
    EXPECT_EQ(
        run(start({{{"workload", "DG"}}})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload  : Workload not supported","Status":"error"}})"});
    // The code is the 1 that the fixture's lookup gives for a known kind without workload, while
    // an unknown kind is refused as malformed.
    EXPECT_EQ(controller->StartWorkloads(json::array({{{"workload", "DG"}}}), CommMsg()), 1);

    // A stop with an unknown kind stops nothing, not even the kinds before it.
    EXPECT_EQ(
        run(stop({{{"workload", "MEM"}}, {{"workload", "NPU"}}})),
        std::vector<std::string>{
            R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload : received message in wrong format","Status":"error"}})"});
    EXPECT_EQ(controller->StopWorkloads(json::array({{{"workload", "NPU"}}}), CommMsg()), 2206);
    // The memory entry stood before the unknown one, so the whole list is judged before the first
    // stop.
    EXPECT_TRUE(available["MEM"]->stops.empty());
}

TEST_F(WorkloadsControllerTest, ScriptCallsGetNoReply) {
    json entry = avx2();
    entry["ScriptCall"] = true;
    EXPECT_TRUE(run(start({entry})).empty());
    EXPECT_TRUE(run(start({entry})).empty());  // refused: already running
    // A script gets no text, but the code still tells it why the start was refused.
    EXPECT_EQ(controller->StartWorkloads(json::array({entry}), CommMsg()), 2117);
    json bad = entry;
    bad.erase("pwr-level");
    EXPECT_TRUE(run(start({bad})).empty());
    EXPECT_TRUE(run(stop({entry})).empty());
    // An empty reply list looks the same for success and failure. The record shows that the silent
    // stop did take effect.
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
    // Covers the last silent path: the entry is valid and the kind is free, but the launch itself
    // fails.
    available["CPU"]->runResult = 1;
    EXPECT_TRUE(run(start({entry})).empty());
}

TEST_F(WorkloadsControllerTest, AnEntryWithoutTestRecordsTheEmptyText) {
    EXPECT_EQ(run(start({{{"workload", "MEM"}}})).size(), 1u);
    // The recorded test name is empty here, and the kind must still count as running. A check that
    // took an empty name to mean "nothing runs" would let a second start through.
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "MEM"}}), 2117);
    EXPECT_EQ(run(stop({{{"workload", "MEM"}}})).size(), 1u);
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "MEM"}}), 0);
}

// The fixture's build leaves `platform.catalogue` unset, and the command then gets an error reply.
// The text is compared as it stands, spelling included.
TEST_F(WorkloadsControllerTest, CatalogueIsNotServedYet) {
    EXPECT_EQ(
        run({{"Command", "GetWorkLoadData"}}),
        std::vector<std::string>{
            R"({"Command":"GetWorkLoadData","CommandStatus":{"Message":"GetWorkLoadData unknwon command","Status":"error"}})"});
}

TEST_F(WorkloadsControllerTest, CatalogueTextIsTheReplyAndItsFailureAnErrorReply) {
    struct Case {
        const char* name;
        std::function<std::string()> catalogue;
        std::string reply;
    };
    // On success the catalogue's text is the whole reply, passed on as it is: the made-up "x" key
    // arrives untouched. On failure the exception's message follows the command name in an error
    // reply.
    const std::vector<Case> cases = {
        {"built", [] { return std::string(R"({"Command":"GetWorkLoadData","x":1})"); },
         R"({"Command":"GetWorkLoadData","x":1})"},
        {"failed",
         []() -> std::string { throw std::runtime_error("Unknown SKU type in platform_sku config"); },
         R"({"Command":"GetWorkLoadData","CommandStatus":{"Message":"GetWorkLoadData Unknown SKU type in platform_sku config","Status":"error"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built here and not with build, which does not set `catalogue`. The other members stay at
        // their defaults, which is enough because the request starts and stops nothing.
        WorkloadsController::Platform platform;
        platform.catalogue = c.catalogue;
        controller = std::make_unique<WorkloadsController>(
            platform, [this](CommMsg response) { return manager->sendOneResponse(std::move(response)); });
        auto factory = std::make_unique<CommandFactoryImpl>();
        factory->addHandler(CommandHandlerKind::Workload, std::make_shared<WorkloadCmdHandler>(*controller));
        // The old manager's handler was given the controller that has just been replaced, so a new
        // manager has to be in place before the next request is run.
        manager = std::make_unique<ServiceManager>(std::move(factory));
        manager->setMode(ServiceManager::kObserverMode);
        manager->registerObserver(&observer);
        EXPECT_EQ(run({{"Command", "GetWorkLoadData"}}), std::vector<std::string>{c.reply});
    }
}

// A start that fails part-way takes back the kinds it started: the client gets the error reply
// alone, and nothing runs or stays recorded as running, unless it could not be stopped.
TEST_F(WorkloadsControllerTest, AStartThatFailsPartWayTakesBackWhatItStarted) {
    const json thermal = {{"workload", "CPU"},
                          {"core-test", "Thermal Workload"},
                          {"pkg-range", {0}},
                          {"core-range", {0}},
                          {"workload-str", "3;Thermal Workload"}};
    const json memRead = {
        {"workload", "MEM"}, {"core-test", "Memory Read"}, {"workload-str", "10;Memory Read"}};
    auto error = [](const char* reason) {
        return std::string(R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload )") +
               reason + R"(","Status":"error"}})";
    };
    // One failing start: `arrange` sets up the fresh fakes, `code` is what a direct call returns
    // and `reply` is the single text a client gets.
    struct Case {
        const char* name;
        std::int32_t variant;
        json params;
        const char* failing;  // the kind whose start fails
        std::function<void(Workloads&)> arrange;
        std::int32_t code;
        std::string reply;
        bool cpuStillRecorded;  // its take-back stop failed
    };
    // In the thermal cases the kind that fails is a companion the client did not name; in the AVX2
    // case variant 1 adds none, so the failing memory kind is the request's own. The last two
    // differ in how the take-back fails: a stop that answers 1 still clears the CPU record, while
    // one that throws keeps it, since the workload may still be running.
    const std::vector<Case> cases = {
        {"graphics companion fails", 0, json::array({thermal}), "GFX",
         [](auto& w) { w["GFX"]->runResult = 1; }, 1, error(" : Launch Error"), false},
        {"graphics companion throws", 0, json::array({thermal}), "GFX",
         [](auto& w) { w["GFX"]->throwOnRun = true; }, 1, error(" : Launch Error"), false},
        {"memory companion leaves its reason", 2, json::array({thermal}), "MEM",
         [](auto& w) {
             w["MEM"]->runResult = 2211;
             w["MEM"]->err = "membw_stress not found";
         },
         2211, error("membw_stress not found"), false},
        {"a later kind of the request fails", 1, json::array({avx2(), memRead}), "MEM",
         [](auto& w) { w["MEM"]->runResult = 2212; }, 2212, error(" : Launch Error"), false},
        {"the taken-back kind had nothing to stop", 0, json::array({thermal}), "GFX",
         [](auto& w) {
             w["GFX"]->runResult = 1;
             w["CPU"]->stopResult = 1;
         },
         1, error(" : Launch Error"), false},
        {"the taken-back kind cannot be stopped", 0, json::array({thermal}), "GFX",
         [](auto& w) {
             w["GFX"]->runResult = 1;
             w["CPU"]->throwOnStop = true;
         },
         1, error(" : Launch Error"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        available = {{"CPU", std::make_shared<FakeWorkload>()},
                     {"MEM", std::make_shared<FakeWorkload>()},
                     {"GFX", std::make_shared<FakeWorkload>()}};
        // The failures are set before the controller is built and before anything runs, so the
        // first start of the round already meets them.
        c.arrange(available);
        build(c.variant);
        // Keeps a handle of its own on the CPU fake, whose counts and settings are used all
        // through the round.
        auto cpu = available["CPU"];
        EXPECT_EQ(run(start(c.params)), std::vector<std::string>{c.reply});
        ASSERT_EQ(cpu->runs.size(), 1u);
        ASSERT_EQ(cpu->stops.size(), 1u) << "the CPU kind is taken back";
        // The take-back passes the full start entry, ranges included. That differs from a
        // companion's ordinary stop entry, which has no level.
        EXPECT_EQ(cpu->stops[0], cpu->runs[0]) << "with the entry it was started with";
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), c.cpuStillRecorded ? 2117 : 0);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", c.failing}}), 0);
        // The subscript of a map inserts a null pointer for a missing key, so the kind is looked
        // for before it is used. A kind whose own start failed must not be stopped.
        if (available.count(c.failing) != 0) {
            EXPECT_TRUE(available[c.failing]->stops.empty());
        }
        // From here on the CPU stop works again, so the second half tests the take-back in its
        // plain form for every case.
        cpu->stopResult = 0;
        cpu->throwOnStop = false;
        // A script's start gets no reply on this path either, and takes back the same.
        json scripted = c.params;
        // Marking the first entry is enough to silence the whole request, also in the case that
        // has two entries.
        scripted[0]["ScriptCall"] = 1;
        // In the case where the take-back threw, the CPU kind is still recorded as running.
        // Without this stop the scripted starts would be refused before they run anything.
        run(stop({thermal}));
        const auto stopsBefore = cpu->stops.size();
        EXPECT_TRUE(run(start(scripted)).empty());
        EXPECT_EQ(controller->StartWorkloads(scripted, CommMsg()), c.code);
        // Two scripted starts were made, one through the dispatcher and one directly. Each started
        // the CPU kind and took it back, which makes two more stops.
        EXPECT_EQ(cpu->stops.size(), stopsBefore + 2);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
    }
}

// A kind that already runs refuses the start of a request that would start it again, before any
// kind of the request starts; the running kind keeps running.
TEST_F(WorkloadsControllerTest, ARunningCompanionKindRefusesTheThermalWorkload) {
    // Variant 0 is the one whose Thermal Workload brings the graphics load. The request below
    // names the CPU kind alone, and what refuses it is the companion's kind.
    build(0);
    ASSERT_EQ(run(start({{{"workload", "GFX"}, {"core-test", "Gfx"}}})).size(), 1u);
    json thermal = {{"workload", "CPU"},
                    {"core-test", "Thermal Workload"},
                    {"pkg-range", {0}},
                    {"core-range", {0}},
                    {"workload-str", "3;Thermal Workload"}};
    EXPECT_EQ(
        run(start({thermal})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : Workload Already Running","Status":"error"}})"});
    EXPECT_TRUE(available["CPU"]->runs.empty()) << "refused before any kind starts";
    EXPECT_TRUE(available["CPU"]->stops.empty());
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
    // The refusal must not disturb the client's own graphics run: it is neither stopped nor
    // dropped from the record.
    EXPECT_TRUE(available["GFX"]->stops.empty());
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "GFX"}}), 2117);
}

// A run of any kind whose workers have all ended (killed from outside) runs nothing: the next start
// of its kind stops it (a CPU stop puts back what the run changed) and runs.
TEST_F(WorkloadsControllerTest, ARunWhoseWorkersHaveAllEndedNoLongerRefusesTheNextStart) {
    const json mem = {
        {"workload", "MEM"}, {"core-test", "Memory Read"}, {"pkg-range", {0}}, {"core-range", {0}}};
    const json gfx = {{"workload", "GFX"}, {"core-test", "Gfx"}, {"pwr-level", 100}};
    for (const json& entry : {mem, gfx, avx2()}) {
        const std::string kind = entry["workload"];
        SCOPED_TRACE(kind);
        // A reference to the fake itself, so that the change of its status below is what the
        // controller meets on the next start.
        auto& workload = *available[kind];
        ASSERT_EQ(run(start({entry})).size(), 1u);
        // Still running: refused, nothing stopped.
        EXPECT_EQ(
            run(start({entry})),
            std::vector<std::string>{
                R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : Workload Already Running","Status":"error"}})"});
        EXPECT_TRUE(workload.stops.empty());
        // The controller still has the kind on record at this point. The null status is what tells
        // it that the record no longer stands for a run.
        workload.status = nullptr;  // every worker ended
        const auto replies = run(start({entry}));
        // The start first stops the dead run, but the client gets the start's reply alone.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].find(R"("status":"Running")"), std::string::npos) << replies[0];
        ASSERT_EQ(workload.stops.size(), 1u);
        // This stop names the kind and nothing else, not the test or the ranges of the ended run.
        EXPECT_EQ(workload.stops[0], (json{{"workload", kind}}));
        // Three starts were sent and two ran: the one refused while the workers were alive did not
        // reach the workload.
        EXPECT_EQ(workload.runs.size(), 2u);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", kind}}), 2117);
    }
}

// A start takes one entry of each kind: two of one kind are refused, naming them, and nothing of
// the request starts.
TEST_F(WorkloadsControllerTest, TwoEntriesOfOneKindAreRefusedAndNothingStarts) {
    json a = avx2();
    a["workload-str"] = "a";
    json b = avx2();
    b["core-test"] = "AVX1";
    b["core-range"] = {2, 3};
    b["workload-str"] = "b";
    const json read = {{"workload", "MEM"}, {"core-test", "Memory Read"}};
    const json write = {{"workload", "MEM"}, {"core-test", "Memory Write"}};
    const json gfx = {{"workload", "GFX"}, {"core-test", "Gfx"}};
    // The message gives the places of the two entries as a client counts them, from 1 and in the
    // order of the request.
    auto refusal = [](const char* entries, const char* kind) {
        return std::string(
                   R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : entries )") +
               entries + " are both of kind " + kind +
               R"(; a start runs one entry of each kind","Status":"error"}})";
    };
    // Differing tests do not help, and neither do equal ones: what counts is the kind. In the
    // third case the list is graphics, memory, CPU, memory, so the message says "2 and 4" although
    // other kinds lie between.
    const struct {
        const char* name;
        json params;
        std::string reply;
    } cases[] = {
        {"two CPU tests", list({a, b}), refusal("1 and 2", "CPU")},
        {"memory read beside memory write", list({read, write}), refusal("1 and 2", "MEM")},
        {"after a kind of its own", list({gfx, read, avx2(), write}), refusal("2 and 4", "MEM")},
        {"the same entry twice", list({a, a}), refusal("1 and 2", "CPU")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(start(c.params)), std::vector<std::string>{c.reply});
        for (const auto& [kind, workload] : available) {
            // The workload's own check is not asked either, so this refusal comes before the
            // checks that the next test is about.
            EXPECT_TRUE(workload->checks.empty()) << kind;
            EXPECT_TRUE(workload->runs.empty()) << kind;
            EXPECT_EQ(controller->checkAlreadyRunning({{"workload", kind}}), 0) << kind;
        }
        // A script's start is refused alike, without a reply.
        json scripted = c.params;
        scripted[0]["ScriptCall"] = 1;
        // The code is the one for a malformed request, although the client's text is more exact
        // than the general wrong-format message.
        EXPECT_EQ(controller->StartWorkloads(scripted, CommMsg()), WorkloadsController::kWrongFormat);
    }
}

// Every kind of a start is checked before any starts: a kind that runs, one the machine lacks, or
// one whose own check refuses the entry refuses the request, and no kind of it has started.
TEST_F(WorkloadsControllerTest, EveryKindIsCheckedBeforeAnyStarts) {
    const json mem = {{"workload", "MEM"}, {"core-test", "Memory Read"}, {"workload-str", "10;Memory Read"}};
    const json gfx = {{"workload", "GFX"}, {"core-test", "Gfx"}};
    auto error = [](const std::string& reason) {
        return R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload )" + reason +
               R"(","Status":"error"}})";
    };
    const struct {
        const char* name;
        std::function<void(Workloads&)> arrange;
        bool graphicsRuns;
        std::string reply;
    } cases[] = {
        {"the memory selection loads nothing",
         [](auto& w) { w["MEM"]->selectionRefusal = ": the selection loads no processor"; }, false,
         error(": the selection loads no processor")},
        {"the memory check answers a code with its reason",
         [](auto& w) {
             // The second way to refuse: a code together with a reason in the entry. The client
             // gets that reason in place of a general one.
             w["MEM"]->checkResult = 2216;
             w["MEM"]->err = ": cannot run here";
         },
         false, error(": cannot run here")},
        {"the graphics kind runs", [](auto&) {}, true, error(": Workload Already Running")},
        {"the machine has no graphics workload", [](auto& w) { w.erase("GFX"); }, false,
         error(" : Workload not supported")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        available = {{"CPU", std::make_shared<FakeWorkload>()},
                     {"MEM", std::make_shared<FakeWorkload>()},
                     {"GFX", std::make_shared<FakeWorkload>()}};
        c.arrange(available);
        build(1);
        if (c.graphicsRuns) {
            // The graphics run is started beforehand as a request of its own, so one run is
            // already on its count when the real request comes.
            ASSERT_EQ(run(start({gfx})).size(), 1u);
        }
        // The count is taken first because it is 1 in the case where graphics already runs and 0
        // elsewhere. The lookup by count keeps the subscript from adding a null pointer in the
        // case that removed the kind.
        const auto gfxRuns = available.count("GFX") != 0 ? available["GFX"]->runs.size() : 0u;
        // The CPU kind is handled before memory, as the reply order shows. If each kind were
        // checked just before its own start, a refusal by the memory check would come after the
        // CPU kind had started.
        EXPECT_EQ(run(start({mem, avx2(), gfx})), std::vector<std::string>{c.reply});
        EXPECT_TRUE(available["CPU"]->runs.empty());
        EXPECT_TRUE(available["CPU"]->stops.empty());
        EXPECT_TRUE(available["MEM"]->runs.empty());
        if (available.count("GFX") != 0) {
            EXPECT_EQ(available["GFX"]->runs.size(), gfxRuns);
        }
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "MEM"}}), 0);
    }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A start the catalogue does not offer is refused before any kind starts, with the reason; a
// memory start without a size takes the one the catalogue preselects.
TEST_F(WorkloadsControllerTest, AStartTheCatalogueDoesNotOfferStartsNothing) {
    // With the workload present, the card refusal below cannot come from a missing kind. It has to
    // come from the catalogue's count of cards.
    available["DG"] = std::make_shared<FakeWorkload>();
    int builds = 0;
    offered = [&builds] {
        ++builds;
        // A small catalogue with one row of each form: AVX2 takes 50 to 100 in steps of 10, memory
        // takes a size from the list 64 and 128 with 64 preselected, and GEMM has a range of
        // levels and one card.
        return std::string(
            R"({"Data":[{"Name":"CPU","DropDownList":[{"Name":"AVX2","TableData":{"Row":{"min":50,"max":100,"stepping":10}}}]},)"
            R"({"Name":"MEM","DropDownList":[{"Name":"Memory Read","TableData":{"Row":{"DropDownList":[64,128],"powerLevel":64}}}]},)"
            R"({"Name":"DG","DropDownList":[{"Name":"GEMM","TableData":{"Row":{"min":70,"max":100,"stepping":10,"PackageCount":1}}}]}]})");
    };
    // The controller from SetUp was given no catalogue, so it has to be built again after
    // `offered` is set.
    build(1);
    json level55 = avx2();
    level55["pwr-level"] = 55;
    const json memory = {
        {"workload", "MEM"}, {"core-test", "Memory Read"}, {"pkg-range", {0}}, {"core-range", {0}}};
    json size65 = memory;
    size65["pwr-level"] = 65;
    // The CPU entry asks an offered level, but the memory size of 65 is not in the list, and that
    // refuses both.
    EXPECT_EQ(
        run(start({avx2(), size65})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : buffer size 65 MiB is not offered for Memory Read: the catalogue offers 64, 128 MiB","Status":"error"}})"});
    // 55 lies inside 50 to 100 but is 5 above the minimum, not a whole step of 10, so being within
    // the range is not enough.
    EXPECT_EQ(
        run(start({level55})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : level 55 is not offered for AVX2: the catalogue offers 50 to 100 in steps of 10","Status":"error"}})"});
    // The level of 80 is fine, one step above 70. With one card the valid numbers end at 0, so
    // card 3 leaves nothing to load.
    EXPECT_EQ(
        run(start({{{"workload", "DG"}, {"core-test", "GEMM"}, {"pwr-level", 80}, {"pkg-range", {3}}}})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : the selection loads no card of this machine: cards 3; this machine has cards 0","Status":"error"}})"});
    json scripted = size65;
    scripted["ScriptCall"] = 1;
    EXPECT_EQ(controller->StartWorkloads(json::array({scripted}), CommMsg()), kNotOffered);
    for (const auto& [kind, workload] : available) EXPECT_TRUE(workload->runs.empty()) << kind;
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "MEM"}}), 0);

    ASSERT_EQ(run(start({avx2(), memory})).size(), 2u);
    ASSERT_EQ(available["MEM"]->runs.size(), 1u);
    // The request had no "pwr-level". The 64 is the row's "powerLevel", and it is put into the
    // entry before the workload gets it.
    EXPECT_EQ(available["MEM"]->runs[0].at("pwr-level"), 64);
    EXPECT_EQ(available["CPU"]->runs.size(), 1u);

    // A catalogue that cannot be built checks nothing.
    offered = []() -> std::string { throw std::runtime_error("platform_sku.json: no platform_sku text"); };
    // The new build also drops the old controller's record. Without it, the CPU run just started
    // would refuse the next start.
    build(1);
    // The level of 55 that was refused above now runs: when the catalogue throws, the start goes
    // ahead unchecked and the client is not told of the failure.
    EXPECT_EQ(
        run(start({level55})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},"Data":{"params":{"core-test":"AVX2","status":"Running","workload":"CPU","workload-str":"0;AVX2"}}})"});
    // Five starts met the counting catalogue: three refused through the dispatcher, the script's,
    // and the good one. A lower bound shows that it is not built once and kept, without fixing how
    // often a start may ask for it.
    EXPECT_GE(builds, 4);
}

// Every test whose row offers levels takes one of them: a thermal start at a level its row does not
// offer, or a graphics level between the offered steps, starts nothing; the graphics companion of a
// thermal start asks a level the catalogue offers and starts with it.
TEST_F(WorkloadsControllerTest, ALevelTheRowDoesNotOfferStartsNoTestOfAnyKind) {
    // The thermal row has equal limits, so 100 is its one level and the message says just "100".
    // The graphics row takes 60 to 100 in steps of 10.
    offered = [] {
        return std::string(
            R"({"Data":[{"Name":"CPU","DropDownList":[{"Name":"Thermal Workload","TableData":{"Row":{"min":100,"max":100,"stepping":10}}}]},)"
            R"({"Name":"GFX","DropDownList":[{"Name":"Gfx","TableData":{"Row":{"min":60,"max":100,"stepping":10}}}]}]})");
    };
    build(0);
    const json thermal = {{"workload", "CPU"}, {"core-test", "Thermal Workload"},
                          {"pkg-range", {0}},  {"core-range", json::array()},
                          {"pwr-level", 90},   {"workload-str", "1;Thermal"}};
    EXPECT_EQ(
        run(start({thermal})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : level 90 is not offered for Thermal Workload: the catalogue offers 100","Status":"error"}})"});
    // The entry names no test, and the level is still judged against the graphics row. 75 lies
    // between the steps 70 and 80.
    EXPECT_EQ(
        run(start({{{"workload", "GFX"}, {"pwr-level", 75}}})),
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : level 75 is not offered for integrated graphics: the catalogue offers 60 to 100 in steps of 10","Status":"error"}})"});
    for (const auto& [kind, workload] : available) EXPECT_TRUE(workload->runs.empty()) << kind;

    json at100 = thermal;
    at100["pwr-level"] = 100;
    // Two replies, one for the CPU kind and one for the companion. The companion's level of 100 is
    // the top step of the graphics row, so the catalogue does not stand in its way.
    ASSERT_EQ(run(start({at100})).size(), 2u);
    ASSERT_EQ(available["GFX"]->runs.size(), 1u);
    EXPECT_EQ(available["GFX"]->runs[0].at("pwr-level"), 100);
    ASSERT_EQ(available["CPU"]->runs.size(), 1u);
    EXPECT_EQ(available["CPU"]->runs[0].at("pwr-level"), 100);
}

// Where the catalogue has no graphics node (the server SKU) a graphics start is refused, while the
// graphics companion of a Thermal Workload, the test's own part, still starts with it.
TEST_F(WorkloadsControllerTest, WithoutAGraphicsNodeOnlyTheThermalCompanionStartsTheGraphics) {
    offered = [] {
        return std::string(
            R"({"Data":[{"Name":"CPU","DropDownList":[{"Name":"Thermal Workload","TableData":{"Row":{"min":100,"max":100}}}]}]})");
    };
    build(0);
    // Three different levels get the same refusal, among them 100, which the companion runs with.
    // It is the missing node that refuses them and not the level.
    for (const json& level : {json(-1), json(75), json(100)}) {
        EXPECT_EQ(
            run(start({{{"workload", "GFX"}, {"pwr-level", level}}})),
            std::vector<std::string>{
                R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : the catalogue offers no integrated graphics workload on this machine","Status":"error"}})"});
    }
    EXPECT_TRUE(available["GFX"]->runs.empty());
    const json thermal = {{"workload", "CPU"}, {"core-test", "Thermal Workload"},
                          {"pkg-range", {0}},  {"core-range", json::array()},
                          {"pwr-level", 100},  {"workload-str", "1;Thermal"}};
    // The companion was not asked for by the client, so the missing node does not apply to it.
    // Refusing it here would make the Thermal Workload impossible to start on such a machine.
    EXPECT_EQ(run(start({thermal})).size(), 2u);
    ASSERT_EQ(available["GFX"]->runs.size(), 1u);
    EXPECT_EQ(available["GFX"]->runs[0].at("workload-str"), "20;Gfx");
}

// A stop whose workers have ended but that could not undo what the run changed (2219), or one of
// whose workers the kernel still holds past the bound (2221), says so, and the kind is free again;
// the later kinds of the request, and a Thermal Workload's companion, are stopped all the same, and
// the stop answers that error.
TEST_F(WorkloadsControllerTest, AStopThatCouldNotFinishItsKindSaysWhyAndStillStopsTheOthers) {
    // Both codes stand for a stop that ended with a remark, not for one that did not happen. A
    // plain stop error such as 1 keeps the kind on record in the earlier test, while these two
    // free it.
    const struct {
        std::int32_t code;
        const char* err;
    } cases[] = {
        {kCpuLimitsNotRestored,
         ": the workers have ended, but the power limits were not restored (plr_stress r ended with exit "
         "code "
         "1)"},
        {kWorkersNotEnded,
         ": ovnP_stress on processor 0 has not ended within 10 s of its kill; it is reaped once it ends"},
    };
    const json memory = {{"workload", "MEM"}, {"core-test", "Memory Read"},
                         {"pkg-range", {0}},  {"core-range", {0}},
                         {"pwr-level", 64},   {"workload-str", "m"}};
    const json thermal = {{"workload", "CPU"},
                          {"core-test", "Thermal Workload"},
                          {"pkg-range", {0}},
                          {"core-range", {0}},
                          {"workload-str", "3;Thermal Workload"}};
    // Cuts a start entry down to the three fields a stop reply repeats, so that the expected
    // replies can be written out in full.
    const auto named = [](const json& entry) {
        return json{{"workload", entry.at("workload")},
                    {"core-test", entry.at("core-test")},
                    {"workload-str", entry.at("workload-str")}};
    };
    const auto stopped = [](const char* kind, const char* test, const char* str) {
        return std::string(
                   R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload Success","Status":"Success"},)") +
               R"("Data":{"params":{"core-test":")" + test + R"(","status":"Stopped","workload":")" + kind +
               R"(","workload-str":")" + str + R"("}}})";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string failed = R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload )" +
                                   std::string(c.err) + R"(","Status":"error"}})";
        // On Orvane S a Thermal Workload's companion is the graphics load.
        build(0);
        // The controller is new in each round but the fakes are not, and the first round leaves
        // its failing code and text on the CPU fake.
        available["CPU"]->stopResult = 0;
        available["CPU"]->stopErr.clear();

        // A CPU run and a memory run, stopped by one request.
        ASSERT_EQ(run(start({avx2(), memory})).size(), 2u);
        available["CPU"]->stopResult = c.code;
        available["CPU"]->stopErr = c.err;
        // The controller is called directly below, not through run, so the start's replies have to
        // be cleared here.
        observer.clear();
        const json both = list({named(avx2()), named(memory)});
        // The direct call gives the code, which no reply shows. The message carries the request's
        // own text so that the replies can be checked from the same call.
        EXPECT_EQ(controller->StopWorkloads(both, CommMsg(stop(both).dump())), c.code);
        // The failed CPU kind is reported first and the memory kind still gets its success. The
        // code returned is that of the failure, not of the last kind stopped.
        EXPECT_EQ(observer.texts(), (std::vector<std::string>{failed, stopped("MEM", "Memory Read", "m")}));
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "MEM"}}), 0);
        // The null status shows that the memory workload itself was stopped, not merely dropped
        // from the record.
        EXPECT_TRUE(available["MEM"]->GetStatus().is_null());

        // A Thermal Workload's stop ends its companion too.
        available["CPU"]->stopResult = 0;
        ASSERT_EQ(run(start({thermal})).size(), 2u);
        available["CPU"]->stopResult = c.code;
        // The fakes carry over from round to round, so the stop is measured against the count
        // before it.
        const std::size_t companionStops = available["GFX"]->stops.size();
        // The request names the CPU kind alone. The companion must be ended even though the CPU
        // stop answered an error, or the graphics load would run on with nothing left to stop it
        // by.
        EXPECT_EQ(run(stop({named(thermal)})),
                  (std::vector<std::string>{failed, stopped("GFX", "Gfx", "20;Gfx")}));
        EXPECT_EQ(available["GFX"]->stops.size(), companionStops + 1);
        EXPECT_TRUE(available["GFX"]->GetStatus().is_null());
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "GFX"}}), 0);
    }
}

}  // namespace
}  // namespace vorn
