#pragma once
// What sets the SDK that the power-level worker carries apart from the main program's: its own
// version record, a start that ends after the hypervisor probe (no SDEV table is looked for, so
// enhanced and discrete-graphics configuration accesses are never refused), and no FACS path.
// PlexaFormValues.cpp is compiled once for each form; every other source of the SDK reads these values
// and is compiled once.

#include "sdk/status/HaldenStatus.h"

namespace plexa::form {

// The record PlexaInitialize and InitCPUUtility fill.
extern const LibVersion kLibraryVersion;
// Whether a successful start asks the firmware for an SDEV table.
extern const bool kChecksSdevTable;
// Whether "FACS" is read from physical memory where the FACP points, rather than asked of the
// firmware table provider like any other name.
extern const bool kReadsFacsThroughFacp;

}  // namespace plexa::form
