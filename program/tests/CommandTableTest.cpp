/*
 * Pins the contents of CommandTable and how CommandFactoryImpl turns it into a lookup from a
 * request name to a handler. The table tests count rows, list the names without an operation and
 * try near misses of real names. The factory tests fill a factory through init, from the handlers
 * given to its constructor, or through addHandler with handlers that do nothing, then compare
 * pointers to see which object answers a name. A row added to the table or moved to another kind
 * changes the counts written here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/CommandFactoryImpl.h"
#include "app/CommandTable.h"
#include "app/tests/CommandTestSupport.h"
#include "program/Subsystems.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

class NullHandler : public ICommandHandler {
  public:
    // The tests compare handler pointers and send no request, so an empty body is enough.
    void handleCommand(nlohmann::json&, CommMsg&) override {}
};

// Each kind stands here once: a repeated one would make addHandler throw, and a kind of the table
// left out would make AllHandlersCoverTheTable count too few names.
constexpr CommandHandlerKind kAllKinds[] = {
    CommandHandlerKind::Monitor, CommandHandlerKind::Log,      CommandHandlerKind::Alert,
    CommandHandlerKind::Graph,   CommandHandlerKind::Workload, CommandHandlerKind::Control,
    CommandHandlerKind::Script,  CommandHandlerKind::Solver,   CommandHandlerKind::Workspace,
    CommandHandlerKind::Generic,
};

TEST(CommandTableTest, NamesPerHandler) {
    const std::map<CommandHandlerKind, std::size_t> expected = {
        {CommandHandlerKind::Monitor, 8},   {CommandHandlerKind::Log, 5},
        {CommandHandlerKind::Alert, 8},     {CommandHandlerKind::Graph, 11},
        {CommandHandlerKind::Workload, 3},  {CommandHandlerKind::Control, 3},
        {CommandHandlerKind::Script, 15},   {CommandHandlerKind::Solver, 3},
        {CommandHandlerKind::Workspace, 2}, {CommandHandlerKind::Generic, 20},
    };
    std::map<CommandHandlerKind, std::size_t> counted;
    std::set<std::string_view> names;
    for (const auto& entry : CommandTable) {
        ++counted[entry.handler];
        names.insert(entry.name);
    }
    // Comparing whole maps also fails on a kind with no row or one not expected.
    EXPECT_EQ(counted, expected);
    // The counts above add up to 78 rows, so 78 distinct names mean that no name stands in the
    // table twice.
    EXPECT_EQ(names.size(), 78U);
}

TEST(CommandTableTest, NamesWithoutOperation) {
    std::map<std::string_view, CommandHandlerKind> withoutOperation;
    for (const auto& entry : CommandTable) {
        if (!entry.hasOperation) withoutOperation.emplace(entry.name, entry.handler);
    }
    const std::map<std::string_view, CommandHandlerKind> expected = {
        {"StopGraph2", CommandHandlerKind::Graph},
        {"LoadScripts", CommandHandlerKind::Script},
    };
    EXPECT_EQ(withoutOperation, expected);
}

TEST(CommandTableTest, LookupIsExact) {
    struct Case {
        std::string_view name;
        bool found;
        CommandHandlerKind handler;
    };
    // The near misses differ from a real name by case, down to one letter (GetWorkLoadData against
    // GetWorkloadData), or by a trailing space. LoadScript and LoadScripts are both rows, so a
    // prefix match would not do. Where found is false, the handler is a filler and is not
    // compared.
    const Case cases[] = {
        {"GetCommonData", true, CommandHandlerKind::Monitor},
        {"getcommondata", false, {}},
        {"GETCOMMONDATA", false, {}},
        {"getKeshFeaturesStatus", true, CommandHandlerKind::Generic},
        {"GetKeshFeaturesStatus", false, {}},
        {"LoadAlertsData", true, CommandHandlerKind::Alert},
        {"LoadScript", true, CommandHandlerKind::Script},
        {"LoadScripts", true, CommandHandlerKind::Script},
        {"StopGraph2", true, CommandHandlerKind::Graph},
        {"GetWorkLoadData", true, CommandHandlerKind::Workload},
        {"GetWorkloadData", false, {}},
        {"GetSettings ", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        const auto* entry = findCommandTableEntry(c.name);
        ASSERT_EQ(entry != nullptr, c.found) << c.name;
        if (entry != nullptr) {
            EXPECT_EQ(entry->handler, c.handler) << c.name;
        }
    }
}

TEST(CommandFactoryImplTest, WithoutHandlersEveryNameIsUnknown) {
    CommandFactoryImpl factory;
    factory.init();  // a table given no handlers creates none
    factory.setClient(nullptr);
    EXPECT_EQ(factory.size(), 0U);
    for (const auto& entry : CommandTable)
        EXPECT_EQ(factory.getCommandHandler(std::string(entry.name)), nullptr);
    EXPECT_EQ(factory.size(), 0U);  // a lookup adds nothing
}

TEST(CommandFactoryImplTest, InitEntersTheHandlersOfThisBuild) {
    // The handlers read their files from the working folder, a copy of the shipped ones.
    test::TempFolder install("vorn-install");
    test::copyShippedFiles(install.path());
    // The working folder belongs to the whole process, so it is kept and put back before the
    // checks; otherwise later tests would run in this one's folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(install.path());
    CommandFactoryImpl factory(commandHandlers());
    factory.init();
    std::filesystem::current_path(previous);
    // Every handler is built: every name of the protocol has one.
    EXPECT_EQ(factory.size(), CommandTable.size());
    for (const auto& entry : CommandTable)
        EXPECT_NE(factory.getCommandHandler(std::string(entry.name)), nullptr) << entry.name;
    // Names served by one handler give the same object, not one built per name; the first check
    // shows that different handlers are kept apart.
    EXPECT_NE(factory.getCommandHandler("StartSolver"), factory.getCommandHandler("GetToolInfo"));
    EXPECT_EQ(factory.getCommandHandler("GetToolInfo"), factory.getCommandHandler("GetFilesInDir"));
}

TEST(CommandFactoryImplTest, AHandlerEntersExactlyItsNames) {
    CommandFactoryImpl factory;
    // Two separate objects, so that pointer equality tells which handler a name reached.
    const auto generic = std::make_shared<NullHandler>();
    const auto graph = std::make_shared<NullHandler>();
    factory.addHandler(CommandHandlerKind::Generic, generic);
    factory.addHandler(CommandHandlerKind::Graph, graph);
    // 20 Generic names and 11 Graph names, as NamesPerHandler counts them.
    EXPECT_EQ(factory.size(), 31U);
    for (const auto& entry : CommandTable) {
        const auto found = factory.getCommandHandler(std::string(entry.name));
        const auto expected = entry.handler == CommandHandlerKind::Generic ? generic
                              : entry.handler == CommandHandlerKind::Graph ? graph
                                                                           : nullptr;
        EXPECT_EQ(found, expected) << entry.name;
    }
    EXPECT_EQ(factory.getCommandHandler("getKeshFeaturesStatus"), generic);
    EXPECT_EQ(factory.getCommandHandler("GetKeshFeaturesStatus"), nullptr);
    EXPECT_EQ(factory.getCommandHandler("StopGraph2"), graph);
    EXPECT_EQ(factory.getCommandHandler("stopgraph2"), nullptr);
    EXPECT_EQ(factory.size(), 31U);
}

TEST(CommandFactoryImplTest, AllHandlersCoverTheTable) {
    CommandFactoryImpl factory;
    for (const auto kind : kAllKinds) factory.addHandler(kind, std::make_shared<NullHandler>());
    EXPECT_EQ(factory.size(), CommandTable.size());
}

TEST(CommandFactoryImplTest, RefusesNullAndSecondHandler) {
    CommandFactoryImpl factory;
    EXPECT_THROW(factory.addHandler(CommandHandlerKind::Log, nullptr), std::invalid_argument);
    factory.addHandler(CommandHandlerKind::Log, std::make_shared<NullHandler>());
    EXPECT_THROW(factory.addHandler(CommandHandlerKind::Log, std::make_shared<NullHandler>()),
                 std::invalid_argument);
    // Log has 5 names, entered by the one accepted call: the refused null before it did not block
    // the kind, and the refused second handler added nothing.
    EXPECT_EQ(factory.size(), 5U);
}

}  // namespace
}  // namespace vorn
