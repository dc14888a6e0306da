/*
 * Chooses an OpenCL platform and device from command line options and runs one of three load tests
 * on it; its query helpers and exit functions also serve the device load programs. runProgram
 * drives the sequence: options, platform, device, context and queue, test. Failures take two
 * routes. A choice that cannot be met throws Error, which runProgram catches to try a simpler
 * choice, whereas a refused option or a failed OpenCL call ends the process on the spot through
 * endProcess. Device numbers refer to the order made by orderedDevices, not to the driver's.
 */
#include "gpuload/GraphicsWorkload.h"

#include <CL/cl_ext.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include "platform/win/Console.h"
#include "sdk/numbers/Numbers.h"

namespace vorn::gpuload {
namespace {
// selectDevice compares its mask with this value to decide whether its output mentions a type
// filter.
constexpr cl_device_type kAllTypes = 0xFFFFFFFF;

// Does not return, which is what lets wholeOption dereference its number right after calling this
// for an unreadable one.
[[noreturn]] void refuseOption(const std::string& option, const std::string& value,
                               const std::string& expected) {
    std::cout << "ERROR: Invalid " << option << " value \"" << value << "\". Expected " << expected << "."
              << std::endl;
    endProcess(1);
}
}  // namespace

std::int32_t wholeOption(const std::string& option, const std::string& value, std::int32_t low,
                         std::int32_t high, const std::string& expected) {
    const auto number = numbers::whole(value, low, high);
    // Read as its leading digits, or as 0, it would load a device or a size nobody chose.
    if (!number) refuseOption(option, value, expected);
    // The accepted number lies between two 32-bit bounds, so the narrowing loses nothing.
    return static_cast<std::int32_t>(*number);
}

// Asks twice: first for the size in bytes, then for the text into a buffer of that size.
std::string platformName(cl_platform_id platform) {
    std::size_t size = 0;
    exitOnClError(clGetPlatformInfo(platform, CL_PLATFORM_NAME, 0, nullptr, &size));
    std::string name(size, '\0');
    exitOnClError(clGetPlatformInfo(platform, CL_PLATFORM_NAME, size, name.data(), nullptr));
    // The reported size counts the terminating null: an eight-letter name comes back as 9 bytes
    // and is cut to 8 here. Left in, the null would be printed and would take part in comparisons.
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    return name;
}

// Works like platformName and fits only parameters whose value is a string; numeric ones go
// through deviceValue.
std::string deviceText(cl_device_id device, cl_device_info param) {
    std::size_t size = 0;
    exitOnClError(clGetDeviceInfo(device, param, 0, nullptr, &size));
    std::string text(size, '\0');
    exitOnClError(clGetDeviceInfo(device, param, size, text.data(), nullptr));
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

std::vector<cl_platform_id> platforms() {
    cl_uint count = 0;
    exitOnClError(clGetPlatformIDs(0, nullptr, &count));
    std::vector<cl_platform_id> ids(count);
    // Asking for zero entries is an error in OpenCL, and exitOnClError would end the process; the
    // guard lets an empty list be returned instead.
    if (count > 0) exitOnClError(clGetPlatformIDs(count, ids.data(), nullptr));
    return ids;
}

// Needs a platform with at least one device of the mask: otherwise the count query gives
// CL_DEVICE_NOT_FOUND and the process ends. Device numbers given by the user index this result, so
// a change of order changes which device gets the load.
std::vector<cl_device_id> orderedDevices(cl_platform_id platform, cl_device_type mask) {
    cl_uint count = 0;
    exitOnClError(clGetDeviceIDs(platform, mask, 0, nullptr, &count));
    std::vector<cl_device_id> devices(count);
    exitOnClError(clGetDeviceIDs(platform, mask, count, devices.data(), nullptr));
    if (devices.size() >= 2) {
        // Names are fetched once per device up front, so the sort compares stored strings and
        // makes no OpenCL calls.
        std::vector<std::pair<std::string, cl_device_id>> named;
        for (cl_device_id d : devices) named.emplace_back(deviceText(d, CL_DEVICE_NAME), d);
        // Stable, so devices with the same name keep the order the driver gave them: names A, B, B
        // become B, B, A with the two Bs in their former order.
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < named.size(); ++i) devices[i] = named[i].second;
    }
    return devices;
}

namespace {

// T must have exactly the size OpenCL defines for the parameter, such as cl_bool for
// CL_DEVICE_AVAILABLE; a smaller type makes the query fail and ends the process.
template <typename T>
T deviceValue(cl_device_id device, cl_device_info param) {
    T value{};
    exitOnClError(clGetDeviceInfo(device, param, sizeof value, &value, nullptr));
    return value;
}

}  // namespace

// _Exit runs no destructors or exit handlers and need not write out buffered text, hence the
// flushes first. Objects still alive in the callers, OpenCL handles included, are left to the
// system.
void endProcess(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Ends the process rather than throwing, so a failed call inside a try block does not lead to the
// fallback in its catch. The missing platform is reported on standard output, other codes on
// standard error.
void exitOnClError(cl_int status) {
    if (status == CL_SUCCESS) return;
    if (status == CL_PLATFORM_NOT_FOUND_KHR) {
        std::cout << "\n OpenCL Platform not found. Exiting...\n";
    } else {
        std::cerr << "OpenCL error with code " << status << ". Exiting...\n";
    }
    endProcess(1);
}

// Starts at 1, so the first word is skipped whatever it holds, unlike in parseLoadOptions. When an
// option is repeated, the later value replaces the earlier one.
void parseOptions(int argc, char** argv, Options& options) {
    // Every argument is read: a word that is no option would leave the options after it unread.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            std::cout << "ERROR: Invalid argument \"" << argv[i]
                      << "\". Expected an option: a \"-\", its letter and its value, such as -tGEMM, -P90 "
                         "or -C1."
                      << std::endl;
            endProcess(1);
        }
        const char letter = argv[i][1];
        // For -P90 the letter is P and the value "90". A lone "-" has the terminating null as its
        // letter, so the value must start there and not one past the end of the string; it then
        // falls to the unknown option case.
        const char* value = letter == '\0' ? argv[i] + 1 : argv[i] + 2;
        const std::string text(value);
        switch (letter) {
            case 't':
                // A test it does not know is refused: run as the previous one, it loads what nobody chose.
                if (text != "HBM" && text != "GEMM" && text != "TRIAD")
                    refuseOption("-t", text, "HBM, GEMM or TRIAD");
                std::cout << "\n Selected Test - " << text << " \n\n";
                options.test = text;
                break;
            case 'P': {
                // Only the four levels have a load: any other value, taken as level 100, would
                // load the device fully at a level nobody chose.
                const std::int32_t level = wholeOption("-P", text, 70, 100, "70, 80, 90 or 100");
                // The range check has refused 60 and 110 by now; this one refuses values between
                // the steps, such as 85.
                if (level % 10 != 0) refuseOption("-P", text, "70, 80, 90 or 100");
                // Must agree with the order of kVariantLevels, since both programs pass the
                // variant to the same runGemmTest. What remains for 0 is level 100.
                options.loadVariant = level == 90 ? 1 : level == 80 ? 2 : level == 70 ? 3 : 0;
                break;
            }
            case 'C':
            case 'c':
                // The range is fixed and says nothing about the devices present; selectDevice
                // checks the number against the real list later.
                options.deviceIndex = static_cast<std::uint32_t>(
                    wholeOption(std::string("-") + letter, text, 0, 50, "0 to 50"));
                break;
            case 'p':
                options.platformNamePart = text;
                break;
            case 'M':
                options.gemmM = wholeOption("-M", text, INT32_MIN, INT32_MAX, "a whole number");
                break;
            case 'K':
                options.gemmK = wholeOption("-K", text, INT32_MIN, INT32_MAX, "a whole number");
                break;
            case 'N':
                options.gemmN = wholeOption("-N", text, INT32_MIN, INT32_MAX, "a whole number");
                break;
            case 'I':
            case 'i':
                wholeOption(std::string("-") + letter, text, INT32_MIN, INT32_MAX, "a whole number");
                break;
            case 'k':
                if (!text.empty()) refuseOption("-k", text, "nothing after -k");
                break;
            default: {
                // An option we do not know is a failed start: exit code 1, not success. Only a
                // console has a key to press; elsewhere the program ends at once.
                std::cout << "Unknown option" << std::endl;
                win::DWORD mode = 0;
                // The call fails when standard input is a file or a pipe, so its success is the
                // test for a console; the mode it writes is not used.
                if (win::GetConsoleMode(win::GetStdHandle(win::STD_INPUT_HANDLE), &mode)) {
                    std::cout << "Press any key to exit" << std::endl;
                    win::_getch();
                }
                endProcess(1);
            }
        }
    }
}

bool hasDiscreteGpu(cl_platform_id platform) {
    if (platform == nullptr) throw Error("Platform is not selected");
    bool discrete = false;
    for (cl_device_id device : orderedDevices(platform, parseDeviceType("CL_DEVICE_TYPE_GPU"))) {
        // A device that cannot tell its bus is not taken for a discrete one.
        cl_device_pci_bus_info_khr bus{};
        const cl_int status = clGetDeviceInfo(device, CL_DEVICE_PCI_BUS_INFO_KHR, sizeof bus, &bus, nullptr);
        discrete = status == CL_SUCCESS && bus.pci_bus != 0;
    }
    return discrete;
}

cl_platform_id selectPlatform(const std::string& namePart) {
    const auto ids = platforms();
    std::optional<std::size_t> selected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string name = platformName(ids[i]);
        // The first match wins, and the order of the tests matters: hasDiscreteGpu queries the
        // platform's devices, and a failed query there can end the process, so it is asked only of
        // platforms whose name fits.
        if (!selected && name.find(namePart) != std::string::npos && hasDiscreteGpu(ids[i])) {
            std::cout << "    [" << i << "] " << name << " [Selected]";
            selected = i;
        }
        std::cout << "\n";
    }
    if (!selected) {
        // runProgram takes this as the signal to fall back on the first platform.
        throw Error("There is no found platform with name containing \"" + namePart + "\" as a substring\n");
    }
    return ids[*selected];
}

// Looks at neither the name nor the devices of the platform it takes. The list can be empty, so
// that is checked before ids[0] is returned.
cl_platform_id selectPlatform() {
    const auto ids = platforms();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i == 0) std::cout << "    [" << 0 << "] " << platformName(ids[0]) << " [Selected]";
        std::cout << "\n";
    }
    if (ids.empty()) throw Error("Given index of platform (0) is out of range of available platforms");
    return ids[0];
}

// Splits the text at "+" or "|" and joins the types found. For "gpu+cpu" the first piece ends at 3
// and sets the GPU bit (4), the search resumes at 4, and "cpu" adds its bit (2), giving 6. Just
// the listed spellings match, so "Gpu" throws, as does the empty piece left by a trailing "+".
cl_device_type parseDeviceType(const std::string& text) {
    struct Word {
        const char* short1;
        const char* short2;
        const char* full;
        cl_device_type value;
    };
    static constexpr Word kWords[] = {
        {"all", "ALL", "CL_DEVICE_TYPE_ALL", kAllTypes},
        {"default", "DEFAULT", "CL_DEVICE_TYPE_DEFAULT", CL_DEVICE_TYPE_DEFAULT},
        {"cpu", "CPU", "CL_DEVICE_TYPE_CPU", CL_DEVICE_TYPE_CPU},
        {"gpu", "GPU", "CL_DEVICE_TYPE_GPU", CL_DEVICE_TYPE_GPU},
        {"accelerator", "ACCELERATOR", "CL_DEVICE_TYPE_ACCELERATOR", CL_DEVICE_TYPE_ACCELERATOR},
    };
    cl_device_type mask = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of("+|", start);
        const std::string piece =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto word = std::find_if(std::begin(kWords), std::end(kWords), [&](const Word& w) {
            return piece == w.short1 || piece == w.short2 || piece == w.full;
        });
        if (word == std::end(kWords)) throw Error("Cannot recognize " + text + " as a device type");
        mask |= word->value;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return mask;
}

// Throws where wholeOption would end the process, because selectDevice uses the failure to tell a
// name from a number.
std::int32_t textToInt(const std::string& text) {
    const auto value = numbers::whole(text, INT32_MIN, INT32_MAX);
    if (!value) throw Error("Cannot interpret string " + text + " as object of type " + "int");
    return static_cast<std::int32_t>(*value);
}

// Takes a number or part of a name. Text that reads as a whole number is treated as an index, so a
// device cannot be picked by a name part made of digits alone. The list is printed in full before
// a bad choice throws, which shows the user the valid numbers.
cl_device_id selectDevice(cl_platform_id platform, const std::string& deviceArgument,
                          const std::string& typeText) {
    if (platform == nullptr) throw Error("Platform is not selected");
    const cl_device_type mask = parseDeviceType(typeText);
    const auto devices = orderedDevices(platform, mask);
    std::optional<std::int32_t> index;
    try {
        index = textToInt(deviceArgument);
    } catch (const Error&) {
    }
    std::cout << "Devices (" << devices.size();
    if (mask != kAllTypes) std::cout << "; filtered by type " << typeText;
    std::cout << "):\n";
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string name = deviceText(devices[i], CL_DEVICE_NAME);
        std::cout << "    [" << i << "] " << name;
        // By number, the one equal position matches; by name, the first device containing the
        // text. The sign is tested before the cast because -1 would turn into a huge unsigned
        // value.
        const bool match = index ? *index >= 0 && static_cast<std::size_t>(*index) == i
                                 : !chosen && name.find(deviceArgument) != std::string::npos;
        if (match) {
            std::cout << " [Selected]";
            chosen = i;
        }
        std::cout << "\n";
    }
    if (index) {
        if (*index >= 0 && static_cast<std::size_t>(*index) < devices.size()) return devices[*index];
        std::string message =
            "Given index of device (" + deviceArgument + ") is out of range of available devices";
        if (mask != kAllTypes) message += " (among devices of type " + typeText + ")";
        throw Error(message);
    }
    if (chosen) return devices[*chosen];
    throw Error("There is no found device with name containing \"" + deviceArgument + "\" as a substring\n");
}

// The buffering is set before the first output, and it governs std::cout too, which by default
// writes through stdout.
int runProgram(int argc, char** argv) {
    // The program is ended by a kill: every line reaches a file or pipe as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string stars(77, '*');
    std::cout << "\n\n"
              << stars << "\n"
              << "*\t\t\t\tKesh Discrete Graphics Workload\t\t\t\t\t\t\t \t *\n"
              << stars << "\n"
              << "\n";

    Options options;
    parseOptions(argc, argv, options);

    cl_uint count = 0;
    exitOnClError(clGetPlatformIDs(0, nullptr, &count));
    std::cout << "Number of available platforms: " << count << "\n";
    // Tested before the count is used as the size of the list.
    if (count > 1000) {
        std::cout << "\n Too many platforms. Exiting ...";
        endProcess(1);
    }
    std::vector<cl_platform_id> ids(count);
    exitOnClError(clGetPlatformIDs(count, ids.data(), nullptr));
    std::cout << "Platform names:\n";
    for (cl_uint i = 0; i < count; ++i) std::cout << "    [" << i << "] " << platformName(ids[i]) << "\n";

    cl_platform_id platform = nullptr;
    try {
        // The first try wants a platform that fits the name part and passes hasDiscreteGpu; the
        // second takes platform 0 without either condition. With no platform to take, the program
        // returns 1.
        platform = selectPlatform(options.platformNamePart);
    } catch (const Error& e) {
        std::cerr << e.what() << "\n";
        std::cout << "\nTrying Selection from available platforms :: \n";
        try {
            platform = selectPlatform();
        } catch (const Error& again) {
            std::cerr << "\n" << again.what() << "\n";
            return 1;
        }
    }

    cl_device_id device = nullptr;
    try {
        // The number is passed as text because selectDevice also accepts names. With two devices,
        // -C3 throws, the message goes to standard error, and the second try takes device 0, the
        // one whose name sorts highest.
        device = selectDevice(platform, std::to_string(options.deviceIndex), "CL_DEVICE_TYPE_GPU");
    } catch (const Error& e) {
        std::cerr << "\n" << e.what() << "\n";
        std::cout << "\nSelecting first available device of type CL_DEVICE_TYPE_GPU \n";
        try {
            device = selectDevice(platform, "0", "CL_DEVICE_TYPE_GPU");
        } catch (const Error& again) {
            std::cerr << "\n" << again.what() << "\n";
            endProcess(1);
        }
    }

    std::cout << "    CL_DEVICE_NAME: " << deviceText(device, CL_DEVICE_NAME) << "\n";
    std::cout << "    CL_DEVICE_AVAILABLE: " << (deviceValue<cl_bool>(device, CL_DEVICE_AVAILABLE) ? 1 : 0)
              << "\n";
    std::cout << "    CL_DEVICE_VENDOR: " << deviceText(device, CL_DEVICE_VENDOR) << "\n";
    std::cout << "    CL_DEVICE_PROFILE: " << deviceText(device, CL_DEVICE_PROFILE) << "\n";
    std::cout << "    CL_DEVICE_VERSION: " << deviceText(device, CL_DEVICE_VERSION) << "\n";
    std::cout << "    CL_DRIVER_VERSION: " << deviceText(device, CL_DRIVER_VERSION) << "\n";
    std::cout << "    CL_DEVICE_OPENCL_C_VERSION: " << deviceText(device, CL_DEVICE_OPENCL_C_VERSION) << "\n";
    std::cout << "    CL_DEVICE_MAX_MEM_ALLOC_SIZE: "
              << deviceValue<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE) << "\n";

    // Pairs of a key and a value, ended by a 0 that OpenCL needs to find the end of the list.
    const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM,
                                                reinterpret_cast<cl_context_properties>(platform), 0};
    cl_int status = CL_SUCCESS;
    cl_context context = clCreateContext(properties, 1, &device, nullptr, nullptr, &status);
    exitOnClError(status);
    // Profiling has to be requested when the queue is created, or its events give no timestamps;
    // the queue made in runDeviceLoad does not ask for it.
    cl_command_queue queue = clCreateCommandQueue(context, device, CL_QUEUE_PROFILING_ENABLE, &status);
    exitOnClError(status);

    try {
        // parseOptions lets no other test name through and the default is GEMM, so one of these
        // branches runs. A test added there needs a branch here, or the program would end with
        // code 0 and no load. TRIAD takes no load variant.
        if (options.test == "HBM") {
            runHbmTest(device, context, queue, options.loadVariant);
        } else if (options.test == "GEMM") {
            runGemmTest(device, context, queue, options.loadVariant);
        } else if (options.test == "TRIAD") {
            runTriadTest(device, context, queue);
        }
    } catch (const std::exception&) {
        // The exception's own message is not printed. The process ends here with code 1, without
        // the releases below.
        std::cout << "\nError occurred while trying to run test. Exiting...\n";
        endProcess(1);
    }

    exitOnClError(clReleaseCommandQueue(queue));
    exitOnClError(clReleaseContext(context));
    return 0;
}

}  // namespace vorn::gpuload
