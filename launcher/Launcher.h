#pragma once
// The launcher Quorl(R)VornStudio: checks the rights and that Vorn is not running, starts `Vorn -ui`
// in the background, waits until it serves, opens the user interface page and ends, leaving Vorn
// to serve its one client.

#include <chrono>
#include <string>
#include <vector>

#include "platform/win/Processes.h"
#include "platform/win/WinTypes.h"

namespace vorn::launcher {

inline constexpr char kCaption[] = "Quorl(R)VornStudio";
inline constexpr char kVornProgram[] = "Vorn";
inline constexpr char kUserInterfacePage[] = "UI/index.html";
inline constexpr char kServiceArgument[] = "-ui";
inline constexpr char kReadyMarker[] = "waiting for client";
// How long Vorn may take to report that it serves before it is given up and ended.
inline constexpr std::chrono::milliseconds kReadyTimeout{60000};
// How long a Vorn asked to end may take to stop its driver service and end before it is killed.
inline constexpr std::chrono::milliseconds kEndGrace{10000};

// The resource id of the application icon's group.
inline constexpr win::WORD kIconGroup = 101;

// Registers the program's own resources, the version block and the icon group, as the executable
// carries them.
void registerLauncherResources();

// The whole program: 0 when the user interface was started, -1 after a reported failure.
int runLauncher(std::chrono::milliseconds readyTimeout = kReadyTimeout);

// The id of a running process named "Vorn" in any letter case, or 0. Throws std::runtime_error
// when the processes cannot be listed.
win::DWORD isVornRunning();

// The folder of the launcher's executable, ending with a separator; empty when it cannot be found.
std::string getExeDirectory();

// Background mode: `command` is a program and its arguments, started with a pipe on its standard
// output that is read until the ready marker (the program keeps running; its record is returned
// with open handles). User-interface mode: `command` holds the page, opened with the desktop's
// program (the record is empty). Throws std::runtime_error with the message to show.
win::PROCESS_INFORMATION launchProcess(const std::vector<std::string>& command, bool userInterface,
                                       std::chrono::milliseconds readyTimeout = kReadyTimeout);

// Ends the record's process if it still runs and then closes and clears its handles; a process that
// has ended is left, with its handles, to the caller. Vorn is asked to end first, so that it stops
// the driver service it started, and killed only when it has not ended within `grace`.
void closeBackgroundProcess(win::PROCESS_INFORMATION& record, std::chrono::milliseconds grace = kEndGrace);

}  // namespace vorn::launcher
