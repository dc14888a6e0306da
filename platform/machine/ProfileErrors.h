#pragma once
// What a program does with a machine profile it cannot run on: one line naming the profile and
// what is wrong with it, and status 1, never an abort.

#include "platform/machine/MachineProfile.h"

namespace vorn::platform {

// Prints "<program>: <what>" on standard error and returns 1.
int reportProfileError(const ProfileError& e);

// Loads the machine profile of this process, as a program that runs on the machine does before
// anything else: a profile it cannot run on ends the program with the one line and status 1.
void requireMachineProfile();

// From now on a ProfileError that escapes (a program's main, a thread) ends the process through
// reportProfileError instead of an abort. MachineProfile::current() calls it, so every program
// that takes the profile of its process has it.
void endOnProfileErrors();

}  // namespace vorn::platform
