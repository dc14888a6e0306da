/*
 * Runs the GEMM test on one graphics device, chosen by kind, platform name and number.
 * runDeviceLoad parses the options, drops standard output and creates a window when the program
 * has a title, gathers the matching devices, then builds a context and a queue for the chosen one
 * and hands them to runGemmTest. Bad options and a failed test arrive as exceptions and leave
 * through failWith with exit code 1. A failed OpenCL call made here ends the process inside
 * exitOnClError instead, so no catch block sees it.
 */
#include "gpuload/DeviceLoad.h"

#include <CL/cl_ext.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "platform/win/Window.h"
#include "sdk/numbers/Numbers.h"

#if defined(VORN_ADDRESS_SANITIZER)
// PoCL and the LLVM it compiles kernels with keep caches until the process ends (here for both
// programs over this frame).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\nleak:libclang\n";
}
#endif

namespace vorn::gpuload {
namespace {

// Indexed by load variant and kept in descending order: variantForLevel takes the first entry the
// level reaches, so a smaller value placed earlier would hide those after it.
constexpr std::int32_t kVariantLevels[4] = {100, 90, 80, 70};

// The two kinds do not cover every device: one with its own memory that reports bus 0, or no bus,
// is neither. A failed memory query ends the process, while a failed bus query merely answers
// false.
bool ofKind(cl_device_id device, DeviceKind kind) {
    cl_bool shared = CL_FALSE;
    exitOnClError(clGetDeviceInfo(device, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof shared, &shared, nullptr));
    if (kind == DeviceKind::Integrated) return shared == CL_TRUE;
    // A device that cannot tell its bus is not taken for a discrete one.
    cl_device_pci_bus_info_khr bus{};
    const cl_int status = clGetDeviceInfo(device, CL_DEVICE_PCI_BUS_INFO_KHR, sizeof bus, &bus, nullptr);
    return shared == CL_FALSE && status == CL_SUCCESS && bus.pci_bus != 0;
}

// Fails the program with the message on standard error.
[[noreturn]] void failWith(const DeviceLoadProgram& program, const std::string& message) {
    std::cerr << program.name << ": " << message << "\n";
    endProcess(1);
}

}  // namespace

// Level 95 misses 100 but reaches 90 and gives variant 1; 150 gives 0, and 65 or a negative level
// falls through the loop to 3.
int variantForLevel(std::int32_t level) {
    for (int variant = 0; variant < 4; ++variant) {
        if (level >= kVariantLevels[variant]) return variant;
    }
    return 3;
}

LoadOptions parseLoadOptions(int argc, char** argv) {
    LoadOptions options;
    const int first = argc > 0 && argv[0][0] != '-' ? 1 : 0;
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        const std::string value = word.size() > 2 ? word.substr(2) : std::string();
        // Words shorter than two characters, a lone "-" among them, stop here, so the switch can
        // read word[1].
        if (word.size() < 2 || word[0] != '-') throw Error("unknown argument \"" + word + "\"");
        switch (word[1]) {
            case 't':
                if (value != "GEMM") throw Error("unknown test \"" + value + "\"; the only test is GEMM");
                break;
            case 'P': {
                const auto level = numbers::whole(value, INT32_MIN, INT32_MAX);
                if (!level) throw Error("invalid level \"" + value + "\"; a whole number");
                // Levels between the four steps are accepted, unlike in parseOptions: -P85 gives
                // variant 2, the load of level 80.
                options.loadVariant = variantForLevel(static_cast<std::int32_t>(*level));
                break;
            }
            case 'p':
                options.platformNamePart = value;
                break;
            case 'C':
            case 'c': {
                const auto device = numbers::whole(value, 0, INT32_MAX);
                if (!device) throw Error("invalid device \"" + value + "\"; a device number, 0 or more");
                options.deviceIndex = static_cast<std::uint32_t>(*device);
                break;
            }
            default:
                throw Error("unknown option \"" + word + "\"");
        }
    }
    return options;
}

std::vector<cl_device_id> devicesOfKind(const std::string& platformNamePart, DeviceKind kind) {
    std::vector<cl_device_id> found;
    // A machine without graphics offers no platform at all: no device of the kind, said as such.
    cl_uint count = 0;
    const cl_int status = clGetPlatformIDs(0, nullptr, &count);
    if (status == CL_PLATFORM_NOT_FOUND_KHR || (status == CL_SUCCESS && count == 0)) return found;
    exitOnClError(status);
    for (cl_platform_id platform : platforms()) {
        if (platformName(platform).find(platformNamePart) == std::string::npos) continue;
        cl_uint count = 0;
        const cl_int status = clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 0, nullptr, &count);
        // A platform without a GPU must be skipped before orderedDevices, which hands
        // CL_DEVICE_NOT_FOUND to exitOnClError and would end the process before later platforms
        // were looked at.
        if (status == CL_DEVICE_NOT_FOUND || count == 0) continue;
        exitOnClError(status);
        for (cl_device_id device : orderedDevices(platform, CL_DEVICE_TYPE_GPU)) {
            // Numbering runs on across platforms: with one match on the first platform and two on
            // the second, device 1 is the second platform's first match.
            if (ofKind(device, kind)) found.push_back(device);
        }
    }
    return found;
}

int runDeviceLoad(const DeviceLoadProgram& program, int argc, char** argv) {
    LoadOptions options;
    try {
        options = parseLoadOptions(argc, argv);
    } catch (const Error& e) {
        failWith(program, e.what());
    }
    // A windowed program has no console: what the GEMM test reports goes nowhere.
    if (program.windowTitle != nullptr && std::freopen("/dev/null", "w", stdout) == nullptr)
        failWith(program, "cannot leave the console");

    // The window the main program brings to the front a second after the start; it goes with the
    // process.
    if (program.windowTitle != nullptr &&
        win::CreateWindowExA(0, program.name, program.windowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr) == nullptr) {
        std::cerr << program.name << ": no window \"" << program.windowTitle << "\"; the load goes on\n";
    }
    const char* kindName = program.kind == DeviceKind::Integrated ? "integrated" : "discrete";
    const auto devices = devicesOfKind(options.platformNamePart, program.kind);
    // With nothing found the size is 0, so the default index 0 is refused too.
    if (options.deviceIndex >= devices.size()) {
        failWith(program, "no " + std::string(kindName) + " graphics device " +
                              std::to_string(options.deviceIndex) + " (" + std::to_string(devices.size()) +
                              " found)");
    }
    cl_device_id device = devices[options.deviceIndex];
    cl_platform_id platform = nullptr;
    // The list can span several platforms, so the device itself is asked which one it belongs to;
    // the context has to name that platform.
    exitOnClError(clGetDeviceInfo(device, CL_DEVICE_PLATFORM, sizeof platform, &platform, nullptr));
    const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM,
                                                reinterpret_cast<cl_context_properties>(platform), 0};
    cl_int status = CL_SUCCESS;
    cl_context context = clCreateContext(properties, 1, &device, nullptr, nullptr, &status);
    exitOnClError(status);
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &status);
    exitOnClError(status);

    try {
        runGemmTest(device, context, queue, options.loadVariant);
    } catch (const std::exception& e) {
        failWith(program, e.what());
    }
    // Reached only when the test returns without throwing; after a throw, failWith ends the
    // process with the queue and context unreleased.
    exitOnClError(clReleaseCommandQueue(queue));
    exitOnClError(clReleaseContext(context));
    return 0;
}

}  // namespace vorn::gpuload
