#pragma once
// Who is told when a workload kind starts or stops: a reader that reports the kind's level asks
// for a poll out of turn, so that no level of before the change stays shown until its next turn.

#include <functional>
#include <string>

namespace vorn {

// `changed` is called after each start and stop of `kind` ("CPU", "MEM", "GFX", "DG"), on the
// thread that started or stopped it, outside every lock of the workload; it must not block.
void watchWorkloadStatus(const std::string& kind, std::function<void()> changed);
// Tells every watcher of `kind`.
void announceWorkloadStatus(const std::string& kind);

}  // namespace vorn
