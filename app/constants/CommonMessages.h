#pragma once

#include <string_view>

namespace vorn {

// Message texts that command handlers send, as they are, in error replies. Leading blanks and
// colons belong to the texts: callers append them directly to a command name.
struct CommonMessages {
    static constexpr std::string_view wrongFormatMessage = ": received message in wrong format";
    static constexpr std::string_view workloadNotSupported = " : Workload not supported";
    static constexpr std::string_view launchError = " : Launch Error";
    static constexpr std::string_view workloadStopError = " : Workload stop error";
    static constexpr std::string_view workloadAlreadyRunning = ": Workload Already Running";
};

}  // namespace vorn
