#pragma once
// The frame of VornOCLGfx and VornOCLGLCM, smaller siblings of VornOCLDG: each keeps one graphics
// device busy with the GEMM test until its process is ended from outside. VornOCLGfx loads an
// integrated device (one that shares the host's memory) and shows the hidden window "yapp-dx", which
// the main program brings to the front; VornOCLGLCM loads a discrete device (on a PCI bus other
// than 0). Neither writes to the console but to report why it cannot run.

#include <cstdint>
#include <string>
#include <vector>

#include "gpuload/GraphicsWorkload.h"

namespace vorn::gpuload {

enum class DeviceKind { Integrated, Discrete };

struct LoadOptions {
    std::string platformNamePart;   // empty: every platform
    std::uint32_t deviceIndex = 0;  // among the devices of the kind
    int loadVariant = 0;            // 0 level 100, 1 level 90, 2 level 80, 3 level 70
};

// The GEMM variant of a load level: the heaviest whose level is not above it, the lightest below 70.
int variantForLevel(std::int32_t level);

// The options -tGEMM, -P<level>, -p<platform name part> and -C<device>. The first word is read as
// an option when it begins with "-" (a command line without the program's name in front, as the
// main program starts VornOCLGfx), and skipped as the program's name otherwise. Throws Error for a
// test other than GEMM, a negative device and any other word.
LoadOptions parseLoadOptions(int argc, char** argv);

// The GPU devices of the kind, platform by platform in the loader's order (those whose names
// contain the part), each platform's in device ordering.
std::vector<cl_device_id> devicesOfKind(const std::string& platformNamePart, DeviceKind kind);

struct DeviceLoadProgram {
    const char* name;  // for its messages on standard error
    DeviceKind kind;
    const char* windowTitle;  // null: no window
};

// The whole program; returns its exit code, 1 when it cannot run.
int runDeviceLoad(const DeviceLoadProgram& program, int argc, char** argv);

}  // namespace vorn::gpuload
