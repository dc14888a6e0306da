/*
 * Pins the error reply texts character by character, since a lost leading blank or colon would
 * change every reply built by appending them to a command name.
 */
#include <gtest/gtest.h>

#include "app/constants/CommonMessages.h"

namespace vorn {
namespace {

struct MessageCase {
    std::string_view actual;
    std::string_view expected;
};

TEST(CommonMessagesTest, TextsKeepTheirLeadingCharacters) {
    const MessageCase cases[] = {
        {CommonMessages::wrongFormatMessage, ": received message in wrong format"},
        {CommonMessages::workloadNotSupported, " : Workload not supported"},
        {CommonMessages::launchError, " : Launch Error"},
        {CommonMessages::workloadStopError, " : Workload stop error"},
        {CommonMessages::workloadAlreadyRunning, ": Workload Already Running"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
    // The two texts start differently: one has a blank before its colon, the other starts with the
    // colon.
    EXPECT_EQ(CommonMessages::launchError.front(), ' ');
    EXPECT_EQ(CommonMessages::workloadAlreadyRunning.front(), ':');
}

}  // namespace
}  // namespace vorn
