// The command reference beside the README names every command of the command table once, with
// an example request of that command, and names no command the table lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/CommandTable.h"

namespace vorn {
namespace {

struct Section {
    int headings = 0;
    std::string body;
};

// Sections of the reference by the command name of their "### `Name`" heading.
std::map<std::string, Section> commandSections(const std::string& text) {
    std::map<std::string, Section> sections;
    std::istringstream in(text);
    Section* current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("### ", 0) == 0) {
            current = nullptr;
            const auto open = line.find('`');
            const auto close = open == std::string::npos ? open : line.find('`', open + 1);
            if (close != std::string::npos) {
                current = &sections[line.substr(open + 1, close - open - 1)];
                ++current->headings;
            }
        } else if (current != nullptr) {
            current->body += line + '\n';
        }
    }
    return sections;
}

TEST(CommandReference, DescribesEveryCommandOfTheTableWithAnExample) {
    std::ifstream in(VORN_SOURCE_DIR "/COMMANDS.md");
    ASSERT_TRUE(in.is_open()) << "COMMANDS.md is missing";
    std::ostringstream text;
    text << in.rdbuf();
    auto sections = commandSections(text.str());

    for (const auto& entry : CommandTable) {
        const std::string name(entry.name);
        SCOPED_TRACE(name);
        const auto it = sections.find(name);
        ASSERT_NE(it, sections.end()) << "no section for " << name;
        EXPECT_EQ(it->second.headings, 1);
        EXPECT_NE(it->second.body.find("{\"Command\":\"" + name + "\""), std::string::npos)
            << "no example request";
        EXPECT_NE(it->second.body.find("Answers:"), std::string::npos) << "no answer";
        sections.erase(it);
    }
    std::set<std::string> extra;
    for (const auto& [name, section] : sections) extra.insert(name);
    EXPECT_TRUE(extra.empty()) << "sections for names the table lacks: " << testing::PrintToString(extra);
}

}  // namespace
}  // namespace vorn
