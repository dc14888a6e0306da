#pragma once
// The simulated discrete-GPU driver for the system's Level Zero loader: a library of ours that the
// loader takes through ZE_ENABLE_ALT_DRIVERS (the platform layer sets it when a program opens the
// loader). It presents the discrete GPUs of the machine profile, whose state it shares with the
// simulated machine (platform/machine/DiscreteGpu.h), and answers the core and Sysman calls the
// program makes; Sysman is reached through the core device handle, as this loader has no zesInit.
//
// Test interface (by name through dlsym, or QUORL_DGPU_FAILURES="call=code,..." read at the first
// zeInit): make a call fail with a chosen result code.

#include <level_zero/ze_api.h>

// The library's file name, beside the executables.
#define QUORL_DGPU_LIBRARY "libquorl_dgpu.so"

extern "C" {
// `call` (a Level Zero function name) answers `code` from now on; ZE_RESULT_SUCCESS clears it.
typedef void (*quorl_dgpu_fail_t)(const char* call, ze_result_t code);
}
