#include "platform/vendor/opencl/OpenCLStandIn.h"

// The version and deprecation macros have to stand before the CL headers, which read them while
// being included. They fix the API level the headers declare and keep older entries such as
// clCreateCommandQueue and clEnqueueTask usable without deprecation warnings.
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_0_APIS
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_2_0_APIS
#include <CL/cl_ext.h>
#include <CL/cl_icd.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "platform/machine/DiscreteGpu.h"
#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"
#include "platform/vendor/opencl/SubGroupEmulation.h"

// The loader's view of every object: a dispatch table first. Platforms and devices are the
// stand-in's own; the other objects are PoCL's, of which only the first word is touched.
struct _cl_platform_id {
    // The dispatch pointer has to stay the first member: the loader reads the first word of a
    // handle as its table, whatever the handle's type.
    const cl_icd_dispatch* dispatch;
    // Position in both State::config.platforms and State::devices, so one number finds the
    // platform's texts and its device list.
    std::size_t index;
};
// The address of such an object is the cl_device_id the caller holds, so it must not move once it
// has been handed out. The config is the device's own copy, and the query functions answer from
// it.
struct _cl_device_id {
    const cl_icd_dispatch* dispatch;
    cl_platform_id platform;
    vorn::vendor::DeviceConfig config;
};

namespace vorn::vendor {

// Builds the configuration used when no configuration file is named. Discrete cards share the
// first platform and integrated graphics get a second one: with two cards and a graphics device id
// in the profile, platform 0 has two devices and platform 1 has one. With neither, the platform
// list stays empty, which initialise takes as a reason to stop before loading PoCL.
StandInConfig defaultStandInConfig(const platform::MachineProfile& profile) {
    StandInConfig config;
    PlatformConfig discrete{"Quorl(R) OpenCL Graphics", "Quorl(R) Corporation", {}};
    for (const auto& card :
         platform::DiscreteGpus::configs(profile.section("discrete_gpus"), profile.name())) {
        DeviceConfig device{"Quorl(R) Discrete Graphics (PoCL)"};
        device.pciBus = card.bus;
        device.pciDevice = card.device;
        device.pciFunction = card.function;
        discrete.devices.push_back(device);
    }
    // A platform without devices is left out, so on a machine with integrated graphics alone those
    // become platform 0.
    if (!discrete.devices.empty()) config.platforms.push_back(discrete);
    // The processor's own graphics, on a platform of its own: the discrete graphics keep their
    // device numbers.
    if (profile.graphicsDeviceId()) {
        PlatformConfig integrated{"Quorl(R) OpenCL Integrated Graphics", "Quorl(R) Corporation", {}};
        DeviceConfig device{"Quorl(R) Integrated Graphics (PoCL)"};
        device.integrated = true;
        device.pciBus = 0;
        integrated.devices.push_back(device);
        config.platforms.push_back(integrated);
    }
    return config;
}

namespace {

// Turns names joined by "|" into an OpenCL device type mask, so "GPU|CPU" gives CL_DEVICE_TYPE_GPU
// | CL_DEVICE_TYPE_CPU. Pieces are compared exactly: "gpu", or "GPU | CPU" with its spaces, throws
// as an unknown type.
std::uint64_t parseDeviceType(const std::string& text) {
    std::uint64_t mask = 0;
    std::stringstream pieces(text);
    for (std::string piece; std::getline(pieces, piece, '|');) {
        if (piece == "GPU") {
            mask |= CL_DEVICE_TYPE_GPU;
        } else if (piece == "CPU") {
            mask |= CL_DEVICE_TYPE_CPU;
        } else if (piece == "ACCELERATOR") {
            mask |= CL_DEVICE_TYPE_ACCELERATOR;
        } else {
            throw std::runtime_error("unknown device type \"" + piece + "\"");
        }
    }
    // Reached with a zero mask when the text is empty: getline then yields no piece, so the loop
    // neither sets a bit nor throws.
    if (mask == 0) throw std::runtime_error("empty device type");
    return mask;
}

}  // namespace

// Reads the JSON configuration. "platforms" and the name of each platform and device are required,
// and the other keys have defaults. Errors leave as std::runtime_error: the JSON library's are
// converted in the catch below, while those of parseDeviceType already have that type and pass
// through it.
StandInConfig parseStandInConfig(const std::string& text) {
    using nlohmann::json;
    StandInConfig config;
    try {
        const json doc = json::parse(text);
        for (const json& p : doc.at("platforms")) {
            PlatformConfig platform;
            platform.name = p.at("name").get<std::string>();
            platform.vendor = p.value("vendor", std::string("Quorl(R) Corporation"));
            for (const json& d : p.value("devices", json::array())) {
                DeviceConfig device;
                device.name = d.at("name").get<std::string>();
                device.type = parseDeviceType(d.value("type", std::string("GPU")));
                device.integrated = d.value("integrated", false);
                // Set before "pci_bus" is looked at, so an explicit value still wins. An
                // integrated device without the key gets bus 0, one with null has no bus, and one
                // with 3 gets bus 3.
                if (device.integrated) device.pciBus = 0;
                if (d.contains("pci_bus")) {
                    if (d["pci_bus"].is_null()) {
                        // An explicit null differs from a missing key: it clears the bus, after
                        // which the PCI bus query is refused and, unless the device is integrated,
                        // its launches are not reported as graphics load.
                        device.pciBus.reset();
                    } else {
                        device.pciBus = d["pci_bus"].get<std::uint32_t>();
                    }
                }
                if (d.contains("max_alloc")) device.maxAlloc = d["max_alloc"].get<std::uint64_t>();
                device.buildFailure = d.value("build_failure", false);
                platform.devices.push_back(device);
            }
            config.platforms.push_back(platform);
        }
        // With these defaults there is no trace file, no limit on launches (0 switches the limit
        // off) and kernels really run on PoCL.
        config.tracePath = doc.value("trace", std::string());
        config.launchLimit = doc.value("launch_limit", std::uint64_t{0});
        config.execute = doc.value("execute", true);
    } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
    }
    return config;
}

namespace {

// The members above the lock are filled in by initialise under the once flag and read without
// locking afterwards, so they must not change later. Those below it change while the program runs.
// The mutex is not recursive: trace, devicesOf and engineOf take it themselves and must not be
// called by code that holds it.
struct State {
    std::once_flag once;
    StandInConfig config;
    cl_icd_dispatch table{};  // what the stand-in hands out
    cl_icd_dispatch pocl{};   // PoCL's own entries
    cl_platform_id poclPlatform = nullptr;
    cl_device_id poclDevice = nullptr;
    std::vector<_cl_platform_id> platforms;
    std::vector<std::vector<_cl_device_id>> devices;  // per platform

    std::mutex lock;  // guards everything below
    std::FILE* trace = nullptr;
    std::uint64_t launches = 0;
    std::map<cl_context, std::vector<cl_device_id>> contextDevices;
    std::map<cl_command_queue, cl_device_id> queueDevice;
    std::map<cl_program, std::string> programSource;  // as the caller wrote it
    std::set<cl_program> failedBuilds;
};

State& state() {
    static State* s = new State;  // lives until the process ends: PoCL may call back at exit
    return *s;
}

// Appends one line to the trace file, or does nothing when none is open. Each line is flushed at
// once, so the lines written before the process is killed or leaves through _exit are kept. It
// takes the state lock, so a caller must not hold it.
void trace(const std::string& line) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.trace == nullptr) return;
    std::fputs(line.c_str(), s.trace);
    std::fputc('\n', s.trace);
    std::fflush(s.trace);
}

// Compares addresses and does not read through the handle, so a foreign or stale pointer can be
// tested. Functions that go on to read device->config or device->platform depend on this check
// coming first.
bool ours(cl_device_id device) {
    if (device == nullptr) return false;
    for (auto& list : state().devices) {
        for (auto& d : list) {
            if (&d == device) return true;
        }
    }
    return false;
}

bool ours(cl_platform_id platform) {
    for (auto& p : state().platforms) {
        if (&p == platform) return true;
    }
    return false;
}

cl_device_id toPocl(cl_device_id device) {
    return ours(device) ? state().poclDevice : device;
}

cl_platform_id toPocl(cl_platform_id platform) {
    return ours(platform) ? state().poclPlatform : platform;
}

template <typename Object>
Object handOut(Object object) {
    if (object != nullptr) *reinterpret_cast<const cl_icd_dispatch**>(object) = &state().table;
    return object;
}

// Follows the OpenCL query convention: the needed size is reported even when no buffer is given or
// the buffer is too small, so a caller can ask for the size first and the value second. A larger
// buffer is accepted, and sizeof(T) bytes are written. T therefore has to be the exact type the
// standard gives for the query, which is why many callers spell it out.
template <typename T>
cl_int answer(const T& value, std::size_t size, void* out, std::size_t* sizeRet) {
    if (sizeRet != nullptr) *sizeRet = sizeof(T);
    if (out != nullptr) {
        if (size < sizeof(T)) return CL_INVALID_VALUE;
        std::memcpy(out, &value, sizeof(T));
    }
    return CL_SUCCESS;
}

// The same convention for text. The size counts the terminating NUL, so a five-letter text reports
// 6 and needs a buffer of at least 6 bytes.
cl_int answerText(const std::string& text, std::size_t size, void* out, std::size_t* sizeRet) {
    if (sizeRet != nullptr) *sizeRet = text.size() + 1;
    if (out != nullptr) {
        if (size < text.size() + 1) return CL_INVALID_VALUE;
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return CL_SUCCESS;
}

cl_int answerDevices(const std::vector<cl_device_id>& list, std::size_t size, void* out,
                     std::size_t* sizeRet) {
    const std::size_t bytes = list.size() * sizeof(cl_device_id);
    if (sizeRet != nullptr) *sizeRet = bytes;
    if (out != nullptr) {
        if (size < bytes) return CL_INVALID_VALUE;
        std::memcpy(out, list.data(), bytes);
    }
    return CL_SUCCESS;
}

// Asks PoCL for the length, then for the text, and returns an empty string if either step fails.
std::string poclText(cl_int (*query)(cl_device_id, cl_uint, std::size_t, void*, std::size_t*),
                     cl_uint param) {
    std::size_t size = 0;
    if (query(state().poclDevice, param, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
    std::string text(size, '\0');
    if (query(state().poclDevice, param, size, text.data(), nullptr) != CL_SUCCESS) return {};
    // PoCL's length includes the NUL. It is cut off here because getDeviceInfo appends further
    // extension names; left in, it would end the text for a C caller before those names.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Our devices of a context, or of the context an object belongs to.
std::vector<cl_device_id> devicesOf(cl_context context) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto it = s.contextDevices.find(context);
    return it == s.contextDevices.end() ? std::vector<cl_device_id>{} : it->second;
}

// Asks PoCL directly, so the query leaves no line in the trace. If PoCL rejects the program the
// result stays null, for which devicesOf finds no entry and returns an empty list.
cl_context contextOf(cl_program program) {
    cl_context context = nullptr;
    state().pocl.clGetProgramInfo(program, CL_PROGRAM_CONTEXT, sizeof context, &context, nullptr);
    return context;
}

cl_context contextOf(cl_command_queue queue) {
    cl_context context = nullptr;
    state().pocl.clGetCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof context, &context, nullptr);
    return context;
}

// ---- Generic forwarding: record the call by name, translate our platforms and devices into
// PoCL's, and re-point the dispatch of every object PoCL hands back.

template <typename T>
T inArg(T value) {
    return value;
}
// As an exact non-template match this overload is preferred to the template above. It covers a
// single device passed by value; an array of devices is a pointer, takes the template and reaches
// PoCL untranslated, so an entry with such an array needs a function of its own.
cl_device_id inArg(cl_device_id device) {
    return toPocl(device);
}
cl_platform_id inArg(cl_platform_id platform) {
    return toPocl(platform);
}

template <typename T>
void afterArg(T) {}
// Chosen for the event an enqueue call returns. Wait lists are pointers to const events, so they
// take the empty template and stay untouched.
void afterArg(cl_event* event) {
    if (event != nullptr) handOut(*event);
}

// Objects PoCL creates; those it returns are handed out through the stand-in.
template <typename T>
constexpr bool kPoclObject =
    std::is_same_v<T, cl_context> || std::is_same_v<T, cl_command_queue> || std::is_same_v<T, cl_mem> ||
    std::is_same_v<T, cl_program> || std::is_same_v<T, cl_kernel> || std::is_same_v<T, cl_event> ||
    std::is_same_v<T, cl_sampler>;

template <typename T>
T result(T value) {
    // The re-pointing is limited to these types because other entries return plain pointers too:
    // clEnqueueMapBuffer and clSVMAlloc return memory, and writing a table address into its first
    // word would overwrite the caller's data.
    if constexpr (kPoclObject<T>) {
        return handOut(value);
    } else {
        return value;
    }
}

template <auto Slot>
struct Forward;

// Takes the signature of a table entry apart, so that call gets exactly the return and argument
// types the loader expects. Each entry makes its own instantiation with its own name, and needs no
// per-call data to know which PoCL function it stands for.
template <typename R, typename... A, R (*cl_icd_dispatch::*Slot)(A...)>
struct Forward<Slot> {
    // Set by QUORL_FORWARD while the table is built. An instantiation installed without the macro
    // would record an empty line.
    static inline const char* name = "";
    static R call(A... args) {
        trace(name);
        auto fn = state().pocl.*Slot;
        // PoCL may leave an entry of its table empty. The call then gives CL_INVALID_OPERATION
        // where a status is returned, does nothing where the return type is void, and otherwise
        // gives null or zero.
        if (fn == nullptr) {
            if constexpr (std::is_same_v<R, cl_int>) {
                return CL_INVALID_OPERATION;
            } else if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        if constexpr (std::is_void_v<R>) {
            fn(inArg(args)...);
            (afterArg(args), ...);
        } else {
            R r = fn(inArg(args)...);
            (afterArg(args), ...);
            return result(r);
        }
    }
};

// Sets the traced name and the table entry together, with the name taken from the entry's own
// spelling so the two cannot differ. It expects a State named s in scope.
#define QUORL_FORWARD(entry)                                     \
    do {                                                         \
        Forward<& cl_icd_dispatch::entry>::name = #entry;        \
        s.table.entry = &Forward<&cl_icd_dispatch::entry>::call; \
    } while (false)

// ---- Platforms and devices

cl_int CL_API_CALL getPlatformIDs(cl_uint, cl_platform_id*, cl_uint*);

cl_int CL_API_CALL getPlatformInfo(cl_platform_id platform, cl_platform_info param, std::size_t size,
                                   void* out, std::size_t* sizeRet) {
    trace("clGetPlatformInfo param=0x" + (std::ostringstream() << std::hex << param).str());
    State& s = state();
    if (!ours(platform)) return CL_INVALID_PLATFORM;
    const PlatformConfig& config = s.config.platforms[platform->index];
    switch (param) {
        case CL_PLATFORM_NAME:
            return answerText(config.name, size, out, sizeRet);
        case CL_PLATFORM_VENDOR:
            return answerText(config.vendor, size, out, sizeRet);
        case CL_PLATFORM_ICD_SUFFIX_KHR:
            return answerText("QUORL", size, out, sizeRet);
        default:
            return s.pocl.clGetPlatformInfo(s.poclPlatform, param, size, out, sizeRet);
    }
}

// Lists the platform's devices whose type shares a bit with the mask. The count is the number of
// matches even when fewer are written: with two matches and room for one, one handle is stored and
// the count is 2.
cl_int CL_API_CALL getDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint entries,
                                cl_device_id* devices, cl_uint* count) {
    trace("clGetDeviceIDs type=0x" + (std::ostringstream() << std::hex << type).str());
    State& s = state();
    if (!ours(platform)) return CL_INVALID_PLATFORM;
    if ((entries == 0 && devices != nullptr) || (devices == nullptr && count == nullptr))
        return CL_INVALID_VALUE;
    std::vector<cl_device_id> found;
    for (auto& d : s.devices[platform->index]) {
        // CL_DEVICE_TYPE_DEFAULT is a bit the configuration's type names cannot set, so it is
        // handled apart: it picks the first device, as found is empty just then, and no further
        // one.
        const bool wanted = type == CL_DEVICE_TYPE_ALL || (d.config.type & type) != 0 ||
                            (type == CL_DEVICE_TYPE_DEFAULT && found.empty());
        if (wanted) found.push_back(&d);
    }
    if (found.empty()) return CL_DEVICE_NOT_FOUND;
    if (count != nullptr) *count = static_cast<cl_uint>(found.size());
    for (cl_uint i = 0; devices != nullptr && i < entries && i < found.size(); ++i) devices[i] = found[i];
    return CL_SUCCESS;
}

// Answers from the device's configuration what has to differ between devices that share one PoCL
// device: name, type, vendor, platform, bus and allocation limit. What falls out of the switch,
// such as compute units or work-group sizes, comes from PoCL.
cl_int CL_API_CALL getDeviceInfo(cl_device_id device, cl_device_info param, std::size_t size, void* out,
                                 std::size_t* sizeRet) {
    trace("clGetDeviceInfo param=0x" + (std::ostringstream() << std::hex << param).str());
    State& s = state();
    if (!ours(device)) return CL_INVALID_DEVICE;
    const DeviceConfig& config = device->config;
    switch (param) {
        case CL_DEVICE_NAME:
            return answerText(config.name, size, out, sizeRet);
        case CL_DEVICE_TYPE:
            return answer<cl_device_type>(config.type, size, out, sizeRet);
        case CL_DEVICE_VENDOR:
            return answerText(s.config.platforms[device->platform->index].vendor, size, out, sizeRet);
        case CL_DEVICE_PLATFORM:
            return answer<cl_platform_id>(device->platform, size, out, sizeRet);
        case CL_DEVICE_HOST_UNIFIED_MEMORY:
            return answer<cl_bool>(config.integrated ? CL_TRUE : CL_FALSE, size, out, sizeRet);
        case CL_DEVICE_PARENT_DEVICE:
            return answer<cl_device_id>(nullptr, size, out, sizeRet);
        // These are root devices, which OpenCL does not reference count, so the count is fixed at
        // 1 and retainDevice and releaseDevice merely check the handle.
        case CL_DEVICE_REFERENCE_COUNT:
            return answer<cl_uint>(1, size, out, sizeRet);
        case CL_DEVICE_PCI_BUS_INFO_KHR:
            // A device without a bus refuses the query instead of reporting bus 0, which would
            // look like a real address. The leading 0 in the answer below is the PCI domain.
            if (!config.pciBus) return CL_INVALID_VALUE;
            return answer(cl_device_pci_bus_info_khr{0, *config.pciBus, config.pciDevice, config.pciFunction},
                          size, out, sizeRet);
        case CL_DEVICE_MAX_MEM_ALLOC_SIZE:
            // Without a configured limit the break leads to PoCL's own value. With one, the number
            // reported here is also what createBuffer and createImage enforce.
            if (config.maxAlloc) return answer<cl_ulong>(*config.maxAlloc, size, out, sizeRet);
            break;
        case CL_DEVICE_EXTENSIONS:
            return answerText(poclText(s.pocl.clGetDeviceInfo, CL_DEVICE_EXTENSIONS) +
                                  " cl_khr_pci_bus_info cl_quorl_subgroups",
                              size, out, sizeRet);
        default:
            break;
    }
    return s.pocl.clGetDeviceInfo(s.poclDevice, param, size, out, sizeRet);
}

cl_int CL_API_CALL retainDevice(cl_device_id device) {
    trace("clRetainDevice");
    return ours(device) ? CL_SUCCESS : CL_INVALID_DEVICE;
}

cl_int CL_API_CALL releaseDevice(cl_device_id device) {
    trace("clReleaseDevice");
    return ours(device) ? CL_SUCCESS : CL_INVALID_DEVICE;
}

cl_int CL_API_CALL createSubDevices(cl_device_id, const cl_device_partition_property*, cl_uint, cl_device_id*,
                                    cl_uint*) {
    trace("clCreateSubDevices");
    return CL_DEVICE_PARTITION_FAILED;
}

// ---- Contexts and queues

// The properties with our platform replaced by PoCL's; the platform named, if any.
std::vector<cl_context_properties> poclProperties(const cl_context_properties* properties,
                                                  cl_platform_id* named) {
    std::vector<cl_context_properties> out;
    for (const cl_context_properties* p = properties; p != nullptr && *p != 0; p += 2) {
        out.push_back(p[0]);
        if (p[0] == CL_CONTEXT_PLATFORM) {
            const auto platform = reinterpret_cast<cl_platform_id>(p[1]);
            if (named != nullptr) *named = platform;
            out.push_back(reinterpret_cast<cl_context_properties>(toPocl(platform)));
        } else {
            out.push_back(p[1]);
        }
    }
    out.push_back(0);
    return out;
}

using ContextNotify = void(CL_CALLBACK*)(const char*, const void*, std::size_t, void*);

// Creates one PoCL context on PoCL's one device, however many devices the caller lists, and stores
// the caller's list under the new handle. Later queries for the context's or a program's devices,
// the allocation limits and builds for all devices rely on that entry. One foreign device in the
// list refuses the whole call before PoCL is asked.
cl_context makeContext(const cl_context_properties* properties, const std::vector<cl_device_id>& devices,
                       ContextNotify notify, void* user, cl_int* error) {
    State& s = state();
    for (cl_device_id d : devices) {
        if (!ours(d)) {
            if (error != nullptr) *error = CL_INVALID_DEVICE;
            return nullptr;
        }
    }
    auto props = poclProperties(properties, nullptr);
    cl_device_id pocl = s.poclDevice;  // every device of ours is backed by PoCL's one device
    cl_context context = s.pocl.clCreateContext(props.data(), 1, &pocl, notify, user, error);
    if (context != nullptr) {
        std::lock_guard guard(s.lock);
        s.contextDevices[context] = devices;
    }
    return handOut(context);
}

cl_context CL_API_CALL createContext(const cl_context_properties* properties, cl_uint count,
                                     const cl_device_id* devices, ContextNotify notify, void* user,
                                     cl_int* error) {
    trace("clCreateContext devices=" + std::to_string(count));
    if (count == 0 || devices == nullptr) {
        if (error != nullptr) *error = CL_INVALID_VALUE;
        return nullptr;
    }
    std::vector<cl_device_id> list(devices, devices + count);
    return makeContext(properties, list, notify, user, error);
}

cl_context CL_API_CALL createContextFromType(const cl_context_properties* properties, cl_device_type type,
                                             ContextNotify notify, void* user, cl_int* error) {
    trace("clCreateContextFromType type=0x" + (std::ostringstream() << std::hex << type).str());
    State& s = state();
    // The first platform is the default; poclProperties replaces it if the properties name one.
    // Its translated list is dropped here, because makeContext builds it again.
    cl_platform_id platform = s.platforms.empty() ? nullptr : &s.platforms[0];
    poclProperties(properties, &platform);
    if (!ours(platform)) {
        if (error != nullptr) *error = CL_INVALID_PLATFORM;
        return nullptr;
    }
    cl_uint count = 0;
    if (getDeviceIDs(platform, type, 0, nullptr, &count) != CL_SUCCESS) {
        if (error != nullptr) *error = CL_DEVICE_NOT_FOUND;
        return nullptr;
    }
    std::vector<cl_device_id> list(count);
    getDeviceIDs(platform, type, count, list.data(), nullptr);
    return makeContext(properties, list, notify, user, error);
}

cl_int CL_API_CALL getContextInfo(cl_context context, cl_context_info param, std::size_t size, void* out,
                                  std::size_t* sizeRet) {
    trace("clGetContextInfo");
    if (param == CL_CONTEXT_DEVICES) return answerDevices(devicesOf(context), size, out, sizeRet);
    if (param == CL_CONTEXT_NUM_DEVICES) {
        return answer<cl_uint>(static_cast<cl_uint>(devicesOf(context).size()), size, out, sizeRet);
    }
    return state().pocl.clGetContextInfo(context, param, size, out, sizeRet);
}

cl_int CL_API_CALL releaseContext(cl_context context) {
    trace("clReleaseContext");
    State& s = state();
    cl_uint refs = 0;
    // The count has to be read before the release, since the handle may be gone after it. A count
    // of 1 means this release was the last, and the device list is then dropped; PoCL may give the
    // same address to a later context. With a count of 2 the entry stays.
    s.pocl.clGetContextInfo(context, CL_CONTEXT_REFERENCE_COUNT, sizeof refs, &refs, nullptr);
    const cl_int status = s.pocl.clReleaseContext(context);
    if (status == CL_SUCCESS && refs == 1) {
        std::lock_guard guard(s.lock);
        s.contextDevices.erase(context);
    }
    return status;
}

// Notes which device a queue was created for, since PoCL would name its own. getCommandQueueInfo
// and engineOf read the entry. A new queue at an address seen before replaces the older entry.
cl_command_queue rememberQueue(cl_command_queue queue, cl_device_id device) {
    if (queue != nullptr) {
        std::lock_guard guard(state().lock);
        state().queueDevice[queue] = device;
    }
    return handOut(queue);
}

cl_command_queue CL_API_CALL createCommandQueue(cl_context context, cl_device_id device,
                                                cl_command_queue_properties properties, cl_int* error) {
    trace("clCreateCommandQueue properties=" + std::to_string(properties));
    if (!ours(device)) {
        if (error != nullptr) *error = CL_INVALID_DEVICE;
        return nullptr;
    }
    return rememberQueue(state().pocl.clCreateCommandQueue(context, toPocl(device), properties, error),
                         device);
}

cl_command_queue CL_API_CALL createCommandQueueWithProperties(cl_context context, cl_device_id device,
                                                              const cl_queue_properties* properties,
                                                              cl_int* error) {
    trace("clCreateCommandQueueWithProperties");
    if (!ours(device)) {
        if (error != nullptr) *error = CL_INVALID_DEVICE;
        return nullptr;
    }
    return rememberQueue(
        state().pocl.clCreateCommandQueueWithProperties(context, toPocl(device), properties, error), device);
}

cl_int CL_API_CALL getCommandQueueInfo(cl_command_queue queue, cl_command_queue_info param, std::size_t size,
                                       void* out, std::size_t* sizeRet) {
    trace("clGetCommandQueueInfo");
    State& s = state();
    if (param == CL_QUEUE_DEVICE) {
        cl_device_id device = nullptr;
        {
            std::lock_guard guard(s.lock);
            auto it = s.queueDevice.find(queue);
            if (it != s.queueDevice.end()) device = it->second;
        }
        // Answered after the lock is released. A queue that is not in the map falls through to
        // PoCL, which also judges whether the handle is valid.
        if (device != nullptr) return answer(device, size, out, sizeRet);
    }
    return s.pocl.clGetCommandQueueInfo(queue, param, size, out, sizeRet);
}

// ---- Memory

// The smallest allocation limit among a context's devices, when one is configured.
std::optional<std::uint64_t> allocationLimit(cl_context context) {
    // Devices without a configured limit are passed over: limits of 256, none and 128 give 128,
    // and no limits at all give an empty result, which turns the check off.
    std::optional<std::uint64_t> limit;
    for (cl_device_id d : devicesOf(context)) {
        if (d->config.maxAlloc && (!limit || *d->config.maxAlloc < *limit)) limit = d->config.maxAlloc;
    }
    return limit;
}

cl_mem CL_API_CALL createBuffer(cl_context context, cl_mem_flags flags, std::size_t size, void* host,
                                cl_int* error) {
    trace("clCreateBuffer flags=" + std::to_string(flags) + " size=" + std::to_string(size));
    // A size equal to the limit is let through. The check is made here because PoCL knows its own
    // limit but not the configured one.
    if (auto limit = allocationLimit(context); limit && size > *limit) {
        if (error != nullptr) *error = CL_INVALID_BUFFER_SIZE;
        return nullptr;
    }
    return handOut(state().pocl.clCreateBuffer(context, flags, size, host, error));
}

// Gives the trace readable names for some channel orders; another order is written as its decimal
// number, so it still shows up in the line.
std::string channelOrderName(cl_channel_order order) {
    switch (order) {
        case CL_BGRA:
            return "BGRA";
        case CL_RGBA:
            return "RGBA";
        case CL_R:
            return "R";
        default:
            return std::to_string(order);
    }
}

std::string channelTypeName(cl_channel_type type) {
    switch (type) {
        case CL_UNORM_INT8:
            return "UNORM_INT8";
        case CL_FLOAT:
            return "FLOAT";
        case CL_UNSIGNED_INT32:
            return "UNSIGNED_INT32";
        default:
            return std::to_string(type);
    }
}

cl_mem CL_API_CALL createImage(cl_context context, cl_mem_flags flags, const cl_image_format* format,
                               const cl_image_desc* desc, void* host, cl_int* error) {
    std::ostringstream line;
    line << "clCreateImage flags=" << flags;
    if (format != nullptr) {
        line << " format=" << channelOrderName(format->image_channel_order) << "/"
             << channelTypeName(format->image_channel_data_type);
    }
    if (desc != nullptr) {
        // The image type is written in hexadecimal, and the stream is switched back to decimal
        // straight after it; otherwise width and height would come out in hexadecimal too.
        line << " type=0x" << std::hex << desc->image_type << std::dec << " width=" << desc->image_width
             << " height=" << desc->image_height;
    }
    trace(line.str());
    if (format != nullptr && desc != nullptr) {
        // Bytes per pixel: channels times channel size, enough for the formats in use.
        const std::size_t channels =
            format->image_channel_order == CL_RGBA || format->image_channel_order == CL_BGRA ? 4 : 1;
        const std::size_t channelBytes = format->image_channel_data_type == CL_UNORM_INT8 ||
                                                 format->image_channel_data_type == CL_UNSIGNED_INT8
                                             ? 1
                                             : 4;
        // Height, depth and array size may be 0 for image types that do not use them, so each
        // counts as at least 1 and the product does not collapse to 0. An RGBA float image of 640
        // by 480 takes 640 * 480 * 4 * 4 = 4915200 bytes; a one-channel float row of 1000 with
        // height 0 takes 4000.
        const std::size_t bytes = desc->image_width * std::max<std::size_t>(desc->image_height, 1) *
                                  std::max<std::size_t>(desc->image_depth, 1) *
                                  std::max<std::size_t>(desc->image_array_size, 1) * channels * channelBytes;
        if (auto limit = allocationLimit(context); limit && bytes > *limit) {
            if (error != nullptr) *error = CL_INVALID_IMAGE_SIZE;
            return nullptr;
        }
    }
    return handOut(state().pocl.clCreateImage(context, flags, format, desc, host, error));
}

// ---- Programs and kernels

cl_program CL_API_CALL createProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                               const std::size_t* lengths, cl_int* error) {
    trace("clCreateProgramWithSource strings=" + std::to_string(count));
    if (count == 0 || strings == nullptr) {
        if (error != nullptr) *error = CL_INVALID_VALUE;
        return nullptr;
    }
    std::string source;
    for (cl_uint i = 0; i < count; ++i) {
        if (strings[i] == nullptr) {
            if (error != nullptr) *error = CL_INVALID_VALUE;
            return nullptr;
        }
        // OpenCL lets the length array be null, or single lengths be 0, for strings ended by a
        // NUL; strlen measures those. With an explicit length exactly that many characters are
        // taken, so such a string needs no NUL.
        source.append(strings[i],
                      lengths != nullptr && lengths[i] != 0 ? lengths[i] : std::strlen(strings[i]));
    }
    // PoCL compiles the rewritten text, while the text as the caller wrote it is stored below for
    // CL_PROGRAM_SOURCE. The joined pieces go to PoCL as one string, which has to live until the
    // call returns.
    const std::string rewritten = addSubGroupEmulation(source);
    const char* text = rewritten.c_str();
    cl_program program = state().pocl.clCreateProgramWithSource(context, 1, &text, nullptr, error);
    if (program != nullptr) {
        std::lock_guard guard(state().lock);
        state().programSource[program] = source;
    }
    return handOut(program);
}

std::vector<cl_device_id> poclDevices(cl_uint count, const cl_device_id* devices, bool* anyFails) {
    std::vector<cl_device_id> out;
    for (cl_uint i = 0; devices != nullptr && i < count; ++i) {
        if (ours(devices[i]) && devices[i]->config.buildFailure) *anyFails = true;
        if (std::find(out.begin(), out.end(), toPocl(devices[i])) == out.end())
            out.push_back(toPocl(devices[i]));
    }
    return out;
}

using ProgramNotify = void(CL_CALLBACK*)(cl_program, void*);

cl_int CL_API_CALL buildProgram(cl_program program, cl_uint count, const cl_device_id* devices,
                                const char* options, ProgramNotify notify, void* user) {
    trace(std::string("clBuildProgram devices=") + std::to_string(count) + " options=\"" +
          (options != nullptr ? options : "") + "\"");
    State& s = state();
    bool fails = false;
    auto list = poclDevices(count, devices, &fails);
    // A count of 0 means the build is for every device of the program's context, so the configured
    // failures are looked up there instead of in the empty list.
    if (count == 0) {
        for (cl_device_id d : devicesOf(contextOf(program))) fails = fails || d->config.buildFailure;
    }
    if (fails) {
        {
            // The failure is recorded before the callback runs, so a callback that asks for the
            // build log or status already finds it. The lock is released first, because that query
            // takes it again. PoCL is not asked to build in this case.
            std::lock_guard guard(s.lock);
            s.failedBuilds.insert(program);
        }
        if (notify != nullptr) notify(program, user);
        return CL_BUILD_PROGRAM_FAILURE;
    }
    return s.pocl.clBuildProgram(program, static_cast<cl_uint>(list.size()),
                                 list.empty() ? nullptr : list.data(), options, notify, user);
}

cl_int CL_API_CALL compileProgram(cl_program program, cl_uint count, const cl_device_id* devices,
                                  const char* options, cl_uint headers, const cl_program* headerPrograms,
                                  const char** headerNames, ProgramNotify notify, void* user) {
    trace("clCompileProgram");
    bool fails = false;
    auto list = poclDevices(count, devices, &fails);
    if (fails) return CL_COMPILE_PROGRAM_FAILURE;
    // An empty list is passed as a null pointer with count 0, the form OpenCL defines for all
    // devices of the program. The header programs are PoCL's own objects and need no translation.
    return state().pocl.clCompileProgram(program, static_cast<cl_uint>(list.size()),
                                         list.empty() ? nullptr : list.data(), options, headers,
                                         headerPrograms, headerNames, notify, user);
}

cl_program CL_API_CALL linkProgram(cl_context context, cl_uint count, const cl_device_id* devices,
                                   const char* options, cl_uint programs, const cl_program* inputs,
                                   ProgramNotify notify, void* user, cl_int* error) {
    trace("clLinkProgram");
    bool fails = false;
    auto list = poclDevices(count, devices, &fails);
    if (fails) {
        if (error != nullptr) *error = CL_LINK_PROGRAM_FAILURE;
        return nullptr;
    }
    return handOut(state().pocl.clLinkProgram(context, static_cast<cl_uint>(list.size()),
                                              list.empty() ? nullptr : list.data(), options, programs, inputs,
                                              notify, user, error));
}

cl_program CL_API_CALL createProgramWithBinary(cl_context context, cl_uint count, const cl_device_id* devices,
                                               const std::size_t* lengths, const unsigned char** binaries,
                                               cl_int* binaryStatus, cl_int* error) {
    trace("clCreateProgramWithBinary");
    if (count != 1) {  // one PoCL device stands behind all of ours
        if (error != nullptr) *error = CL_INVALID_VALUE;
        return nullptr;
    }
    bool fails = false;
    auto list = poclDevices(count, devices, &fails);
    return handOut(state().pocl.clCreateProgramWithBinary(context, 1, list.data(), lengths, binaries,
                                                          binaryStatus, error));
}

cl_program CL_API_CALL createProgramWithBuiltInKernels(cl_context context, cl_uint count,
                                                       const cl_device_id* devices, const char* names,
                                                       cl_int* error) {
    trace("clCreateProgramWithBuiltInKernels");
    bool fails = false;
    auto list = poclDevices(count, devices, &fails);
    return handOut(state().pocl.clCreateProgramWithBuiltInKernels(context, static_cast<cl_uint>(list.size()),
                                                                  list.data(), names, error));
}

cl_int CL_API_CALL getProgramInfo(cl_program program, cl_program_info param, std::size_t size, void* out,
                                  std::size_t* sizeRet) {
    trace("clGetProgramInfo");
    State& s = state();
    // The devices are those the context was created with, in the caller's order, and not PoCL's
    // single device.
    if (param == CL_PROGRAM_DEVICES) return answerDevices(devicesOf(contextOf(program)), size, out, sizeRet);
    if (param == CL_PROGRAM_NUM_DEVICES) {
        return answer<cl_uint>(static_cast<cl_uint>(devicesOf(contextOf(program)).size()), size, out,
                               sizeRet);
    }
    if (param == CL_PROGRAM_SOURCE) {
        std::string source;
        {
            std::lock_guard guard(s.lock);
            auto it = s.programSource.find(program);
            // Programs that were not created from source here, such as those from binaries or
            // intermediate language, have no entry, and PoCL answers for them.
            if (it == s.programSource.end())
                return s.pocl.clGetProgramInfo(program, param, size, out, sizeRet);
            source = it->second;
        }
        return answerText(source, size, out, sizeRet);
    }
    return s.pocl.clGetProgramInfo(program, param, size, out, sizeRet);
}

// For a program whose build was failed on purpose, log and status are made up here, since PoCL has
// not seen that build. Other parameters, and programs that are not marked as failed, go to PoCL
// with the device translated.
cl_int CL_API_CALL getProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info param,
                                       std::size_t size, void* out, std::size_t* sizeRet) {
    trace("clGetProgramBuildInfo param=0x" + (std::ostringstream() << std::hex << param).str());
    State& s = state();
    bool failed = false;
    {
        std::lock_guard guard(s.lock);
        failed = s.failedBuilds.count(program) != 0;
    }
    if (failed && ours(device)) {
        if (param == CL_PROGRAM_BUILD_LOG) {
            return answerText("Build failure forced by the OpenCL stand-in's configuration.\n", size, out,
                              sizeRet);
        }
        if (param == CL_PROGRAM_BUILD_STATUS)
            return answer<cl_build_status>(CL_BUILD_ERROR, size, out, sizeRet);
    }
    return s.pocl.clGetProgramBuildInfo(program, toPocl(device), param, size, out, sizeRet);
}

cl_int CL_API_CALL releaseProgram(cl_program program) {
    trace("clReleaseProgram");
    State& s = state();
    cl_uint refs = 0;
    s.pocl.clGetProgramInfo(program, CL_PROGRAM_REFERENCE_COUNT, sizeof refs, &refs, nullptr);
    const cl_int status = s.pocl.clReleaseProgram(program);
    // As with contexts, the entries go with the last reference. If they stayed, a new program at
    // the same address could be reported as failed or return another program's source.
    if (status == CL_SUCCESS && refs == 1) {
        std::lock_guard guard(s.lock);
        s.programSource.erase(program);
        s.failedBuilds.erase(program);
    }
    return status;
}

cl_kernel CL_API_CALL createKernel(cl_program program, const char* name, cl_int* error) {
    trace(std::string("clCreateKernel name=") + (name != nullptr ? name : ""));
    return handOut(state().pocl.clCreateKernel(program, name, error));
}

cl_int CL_API_CALL createKernelsInProgram(cl_program program, cl_uint count, cl_kernel* kernels,
                                          cl_uint* countRet) {
    trace("clCreateKernelsInProgram");
    const cl_int status = state().pocl.clCreateKernelsInProgram(program, count, kernels, countRet);
    // The kernels come back in an array, which the generic forwarding does not re-point, so each
    // one is handed out here. A call with a null array just asks for the count.
    for (cl_uint i = 0; status == CL_SUCCESS && kernels != nullptr && i < count; ++i) handOut(kernels[i]);
    return status;
}

// The value is passed on as raw bytes. When it holds a buffer, image or sampler handle, that
// handle is PoCL's own object with its first word changed, so PoCL can use it unchanged.
cl_int CL_API_CALL setKernelArg(cl_kernel kernel, cl_uint index, std::size_t size, const void* value) {
    trace("clSetKernelArg index=" + std::to_string(index) + " size=" + std::to_string(size));
    return state().pocl.clSetKernelArg(kernel, index, size, value);
}

// ---- Launches

std::string sizes(cl_uint dims, const std::size_t* values) {
    if (values == nullptr) return "null";
    std::string text;
    for (cl_uint i = 0; i < dims; ++i) text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    return text;
}

// Counts a launch; the one past the configured limit ends the process.
void countLaunch() {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Launches are counted for the whole process, over all queues, before they reach PoCL. With a
    // limit of 3 the first three go on and the fourth ends the process with status 0 without being
    // enqueued.
    ++s.launches;
    if (s.config.launchLimit != 0 && s.launches > s.config.launchLimit) {
        if (s.trace != nullptr) {
            // Written directly instead of through trace, which would try to take the lock already
            // held here and hang.
            std::fprintf(s.trace, "launch limit %llu reached\n",
                         static_cast<unsigned long long>(s.config.launchLimit));
            std::fflush(s.trace);
        }
        // _exit skips the flushing of open streams along with exit handlers and static
        // destructors, so output the program has already printed is pushed out by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
}

void fail(const std::string& why);

// ---- The graphics load: the simulated machine sees a device busy while launches on it are in
// flight, as the programs that give it work report it in the platform state folder.

platform::GraphicsLoadReporter* loadReporter() {
    // Built once, on the first launch that has an engine. If that fails the null result is kept:
    // the message is printed a single time and later launches run without load reports.
    static platform::GraphicsLoadReporter* reporter = [] {
        platform::GraphicsLoadReporter* made = nullptr;
        try {
            // The machine's own time base, which its reader of the reports counts in.
            const auto folder = platform::stateDirectory();
            made = new platform::GraphicsLoadReporter(
                folder, [clock = platform::MachineClock::shared(folder)] { return clock->nowNs(); });
        } catch (const std::exception& e) {
            fail(std::string("no graphics load reports: ") + e.what());
            return made;
        }
        // Signs of life while work is in flight: a process that is ended counts busy up to them.
        std::thread([made] {
            // The thread has no way to stop and is detached, so it uses the reporter until the
            // process ends; the reporter must not be deleted.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                made->heartbeat();
            }
        }).detach();
        return made;
    }();  // lives until the process ends, as the launches it reports may
    return reporter;
}

// The engine a queue's device stands for: the processor's graphics, or the discrete device on
// its bus; none for a device that tells no bus.
std::optional<std::uint32_t> engineOf(cl_command_queue queue) {
    // The lock is held while the map is read, so this must not be called from code that already
    // holds it. The address used is the configured one, which keeps several devices apart although
    // a single PoCL device runs their work.
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto it = s.queueDevice.find(queue);
    if (it == s.queueDevice.end()) return std::nullopt;
    const DeviceConfig& d = it->second->config;
    if (d.integrated) return platform::graphics_engine::kIntegrated;
    if (d.pciBus) return platform::graphics_engine::discrete(*d.pciBus, d.pciDevice, d.pciFunction);
    return std::nullopt;
}

// Balances the begin made in reportedLaunch. OpenCL also calls a completion callback when a
// command ends in an error, so the status is ignored and the engine is released either way. The
// engine number travels inside the pointer itself, so there is no memory to keep alive or free.
void CL_CALLBACK launchDone(cl_event, cl_int, void* engine) {
    if (auto* reporter = loadReporter()) {
        reporter->end(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(engine)));
    }
}

// Runs a launch, its device busy from now until the launch completes.
template <class Enqueue>
cl_int reportedLaunch(cl_command_queue queue, cl_event* event, Enqueue enqueue) {
    State& s = state();
    const auto engine = engineOf(queue);
    platform::GraphicsLoadReporter* reporter = engine ? loadReporter() : nullptr;
    if (reporter == nullptr) return enqueue(event);
    // Stands in when the caller asked for no event, since completion can be followed only through
    // one.
    cl_event own = nullptr;
    // Begins before the launch is enqueued, because a short kernel could complete and call
    // launchDone before a later begin. Each begin needs exactly one end: it comes from launchDone
    // if the callback was registered, and from the failure branch below otherwise.
    reporter->begin(*engine);
    const cl_int status = enqueue(event != nullptr ? event : &own);
    // After a failed enqueue the caller's event is not read, as PoCL need not have written it.
    cl_event done = event != nullptr ? (status == CL_SUCCESS ? *event : nullptr) : own;
    if (status != CL_SUCCESS || done == nullptr ||
        s.pocl.clSetEventCallback(done, CL_COMPLETE, launchDone,
                                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(*engine))) !=
            CL_SUCCESS) {
        reporter->end(*engine);
    }
    if (own != nullptr) s.pocl.clReleaseEvent(own);
    return status;
}

// A launch that is recorded and not run: its event, if asked for, is already complete.
cl_int skipLaunch(cl_command_queue queue, cl_event* event) {
    if (event == nullptr) return CL_SUCCESS;
    State& s = state();
    cl_int error = CL_SUCCESS;
    // A user event is used because its status can be set by hand, and it has to belong to the
    // queue's context to be usable in later wait lists there. The skipped launch's own wait list
    // is not looked at.
    cl_event done = s.pocl.clCreateUserEvent(contextOf(queue), &error);
    if (done == nullptr) return error;
    s.pocl.clSetUserEventStatus(done, CL_COMPLETE);
    *event = handOut(done);
    return CL_SUCCESS;
}

cl_int CL_API_CALL enqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dims,
                                        const std::size_t* offset, const std::size_t* global,
                                        const std::size_t* local, cl_uint waits, const cl_event* waitList,
                                        cl_event* event) {
    // The trace line is written before the launch is counted, so the launch that goes past the
    // limit still appears, followed by the line that reports the limit. Whether the caller asked
    // for an event is recorded too.
    trace("clEnqueueNDRangeKernel dims=" + std::to_string(dims) + " global=" + sizes(dims, global) +
          " local=" + sizes(dims, local) + " event=" + (event != nullptr ? "yes" : "no"));
    countLaunch();
    State& s = state();
    if (!s.config.execute) return skipLaunch(queue, event);
    const cl_int status = reportedLaunch(queue, event, [&](cl_event* e) {
        return s.pocl.clEnqueueNDRangeKernel(queue, kernel, dims, offset, global, local, waits, waitList, e);
    });
    if (status == CL_SUCCESS && event != nullptr) handOut(*event);
    return status;
}

cl_int CL_API_CALL enqueueTask(cl_command_queue queue, cl_kernel kernel, cl_uint waits,
                               const cl_event* waitList, cl_event* event) {
    trace("clEnqueueTask");
    countLaunch();
    State& s = state();
    if (!s.config.execute) return skipLaunch(queue, event);
    const cl_int status = reportedLaunch(
        queue, event, [&](cl_event* e) { return s.pocl.clEnqueueTask(queue, kernel, waits, waitList, e); });
    if (status == CL_SUCCESS && event != nullptr) handOut(*event);
    return status;
}

void* CL_API_CALL extensionAddress(const char*) {
    trace("clGetExtensionFunctionAddress");
    return nullptr;  // no extension functions of PoCL are offered
}

void* CL_API_CALL extensionAddressForPlatform(cl_platform_id, const char*) {
    trace("clGetExtensionFunctionAddressForPlatform");
    return nullptr;
}

void buildTable(State& s) {
    // The copy has to come first, as the assignments below replace entries in it. An entry should
    // appear either in this list or among the QUORL_FORWARD lines: those run later and would
    // replace a hand-written function.
    s.table = s.pocl;  // what is not listed below goes to PoCL unrecorded (sharing with GL, D3D, EGL)
    s.table.clGetPlatformIDs = getPlatformIDs;
    s.table.clGetPlatformInfo = getPlatformInfo;
    s.table.clGetDeviceIDs = getDeviceIDs;
    s.table.clGetDeviceInfo = getDeviceInfo;
    s.table.clRetainDevice = retainDevice;
    s.table.clReleaseDevice = releaseDevice;
    s.table.clCreateSubDevices = createSubDevices;
    s.table.clCreateContext = createContext;
    s.table.clCreateContextFromType = createContextFromType;
    s.table.clGetContextInfo = getContextInfo;
    s.table.clReleaseContext = releaseContext;
    s.table.clCreateCommandQueue = createCommandQueue;
    s.table.clCreateCommandQueueWithProperties = createCommandQueueWithProperties;
    s.table.clGetCommandQueueInfo = getCommandQueueInfo;
    s.table.clCreateBuffer = createBuffer;
    s.table.clCreateImage = createImage;
    s.table.clCreateProgramWithSource = createProgramWithSource;
    s.table.clCreateProgramWithBinary = createProgramWithBinary;
    s.table.clCreateProgramWithBuiltInKernels = createProgramWithBuiltInKernels;
    s.table.clBuildProgram = buildProgram;
    s.table.clCompileProgram = compileProgram;
    s.table.clLinkProgram = linkProgram;
    s.table.clGetProgramInfo = getProgramInfo;
    s.table.clGetProgramBuildInfo = getProgramBuildInfo;
    s.table.clReleaseProgram = releaseProgram;
    s.table.clCreateKernel = createKernel;
    s.table.clCreateKernelsInProgram = createKernelsInProgram;
    s.table.clSetKernelArg = setKernelArg;
    s.table.clEnqueueNDRangeKernel = enqueueNDRangeKernel;
    s.table.clEnqueueTask = enqueueTask;
    s.table.clGetExtensionFunctionAddress = extensionAddress;
    s.table.clGetExtensionFunctionAddressForPlatform = extensionAddressForPlatform;

    // These entries need no more than recording and the translation of single handles. One that
    // takes an array of devices, or that answers with a device or platform, belongs in the list
    // above with a function of its own.
    QUORL_FORWARD(clRetainContext);
    QUORL_FORWARD(clRetainCommandQueue);
    QUORL_FORWARD(clReleaseCommandQueue);
    QUORL_FORWARD(clSetCommandQueueProperty);
    QUORL_FORWARD(clCreateImage2D);
    QUORL_FORWARD(clCreateImage3D);
    QUORL_FORWARD(clRetainMemObject);
    QUORL_FORWARD(clReleaseMemObject);
    QUORL_FORWARD(clGetSupportedImageFormats);
    QUORL_FORWARD(clGetMemObjectInfo);
    QUORL_FORWARD(clGetImageInfo);
    QUORL_FORWARD(clCreateSampler);
    QUORL_FORWARD(clRetainSampler);
    QUORL_FORWARD(clReleaseSampler);
    QUORL_FORWARD(clGetSamplerInfo);
    QUORL_FORWARD(clRetainProgram);
    QUORL_FORWARD(clUnloadCompiler);
    QUORL_FORWARD(clRetainKernel);
    QUORL_FORWARD(clReleaseKernel);
    QUORL_FORWARD(clGetKernelInfo);
    QUORL_FORWARD(clGetKernelWorkGroupInfo);
    QUORL_FORWARD(clWaitForEvents);
    QUORL_FORWARD(clGetEventInfo);
    QUORL_FORWARD(clRetainEvent);
    QUORL_FORWARD(clReleaseEvent);
    QUORL_FORWARD(clGetEventProfilingInfo);
    QUORL_FORWARD(clFlush);
    QUORL_FORWARD(clFinish);
    QUORL_FORWARD(clEnqueueReadBuffer);
    QUORL_FORWARD(clEnqueueWriteBuffer);
    QUORL_FORWARD(clEnqueueCopyBuffer);
    QUORL_FORWARD(clEnqueueReadImage);
    QUORL_FORWARD(clEnqueueWriteImage);
    QUORL_FORWARD(clEnqueueCopyImage);
    QUORL_FORWARD(clEnqueueCopyImageToBuffer);
    QUORL_FORWARD(clEnqueueCopyBufferToImage);
    QUORL_FORWARD(clEnqueueMapBuffer);
    QUORL_FORWARD(clEnqueueMapImage);
    QUORL_FORWARD(clEnqueueUnmapMemObject);
    QUORL_FORWARD(clEnqueueNativeKernel);
    QUORL_FORWARD(clEnqueueMarker);
    QUORL_FORWARD(clEnqueueWaitForEvents);
    QUORL_FORWARD(clEnqueueBarrier);
    QUORL_FORWARD(clSetEventCallback);
    QUORL_FORWARD(clCreateSubBuffer);
    QUORL_FORWARD(clSetMemObjectDestructorCallback);
    QUORL_FORWARD(clCreateUserEvent);
    QUORL_FORWARD(clSetUserEventStatus);
    QUORL_FORWARD(clEnqueueReadBufferRect);
    QUORL_FORWARD(clEnqueueWriteBufferRect);
    QUORL_FORWARD(clEnqueueCopyBufferRect);
    QUORL_FORWARD(clUnloadPlatformCompiler);
    QUORL_FORWARD(clGetKernelArgInfo);
    QUORL_FORWARD(clEnqueueFillBuffer);
    QUORL_FORWARD(clEnqueueFillImage);
    QUORL_FORWARD(clEnqueueMigrateMemObjects);
    QUORL_FORWARD(clEnqueueMarkerWithWaitList);
    QUORL_FORWARD(clEnqueueBarrierWithWaitList);
    QUORL_FORWARD(clCreatePipe);
    QUORL_FORWARD(clGetPipeInfo);
    QUORL_FORWARD(clSVMAlloc);
    QUORL_FORWARD(clSVMFree);
    QUORL_FORWARD(clEnqueueSVMFree);
    QUORL_FORWARD(clEnqueueSVMMemcpy);
    QUORL_FORWARD(clEnqueueSVMMemFill);
    QUORL_FORWARD(clEnqueueSVMMap);
    QUORL_FORWARD(clEnqueueSVMUnmap);
    QUORL_FORWARD(clCreateSamplerWithProperties);
    QUORL_FORWARD(clSetKernelArgSVMPointer);
    QUORL_FORWARD(clSetKernelExecInfo);
    QUORL_FORWARD(clGetKernelSubGroupInfoKHR);
    QUORL_FORWARD(clCloneKernel);
    QUORL_FORWARD(clCreateProgramWithIL);
    QUORL_FORWARD(clEnqueueSVMMigrateMem);
    QUORL_FORWARD(clGetDeviceAndHostTimer);
    QUORL_FORWARD(clGetHostTimer);
    QUORL_FORWARD(clGetKernelSubGroupInfo);
    QUORL_FORWARD(clSetDefaultDeviceCommandQueue);
    QUORL_FORWARD(clSetProgramReleaseCallback);
    QUORL_FORWARD(clSetProgramSpecializationConstant);
    QUORL_FORWARD(clCreateBufferWithProperties);
    QUORL_FORWARD(clCreateImageWithProperties);
    QUORL_FORWARD(clSetContextDestructorCallback);
}

// Reports the reason and returns normally. In initialise it is mostly used as "return fail(...)",
// which leaves the platform list empty, so the program is told there are no platforms instead of
// being stopped.
void fail(const std::string& why) {
    std::fprintf(stderr, "Quorl OpenCL stand-in: %s\n", why.c_str());
}

// PoCL keeps its kernel cache, and the temporary files it writes on the way there, in the user's
// ~/.cache/pocl unless it is told otherwise; a graphics program that is killed (as the workloads
// end theirs) leaves its temporaries behind. PoCL is given a cache of the platform's own instead,
// "opencl-cache" in the platform state folder, whose temporaries are removed whenever no process
// uses the cache: each user holds a shared lock on it until it ends, however it ends. A cache the
// caller names (POCL_CACHE_DIR) is left to the caller.
void setUpPoclCache() {
    // An empty variable counts as not given, and the setenv at the end then overwrites it.
    if (const char* given = std::getenv("POCL_CACHE_DIR"); given != nullptr && *given != '\0') return;
    namespace fs = std::filesystem;
    fs::path cache;
    try {
        cache = platform::stateDirectory() / "opencl-cache";
    } catch (const std::exception& e) {
        return fail(std::string("no cache for PoCL: ") + e.what());
    }
    std::error_code ec;
    fs::create_directories(cache, ec);
    // The descriptor is deliberately not closed, since the lock lasts as long as it is open.
    // O_CLOEXEC keeps it out of programs started by exec, which could otherwise hold the lock
    // after this process has ended.
    const int lock = ::open((cache / "users.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return fail("no cache for PoCL: " + cache.string() + " cannot be written");
    // An exclusive lock is granted only while nobody holds a shared one, and the non-blocking form
    // makes a busy cache skip the cleaning instead of waiting. The call after the block turns an
    // exclusive lock into a shared one, or waits for another process to finish its cleaning.
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        // No other process uses the cache: what is left of PoCL's temporaries has no writer.
        for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // rfind with position 0 tests for a prefix. The finished cache entries and users.lock
            // do not match and stay.
            if (name.rfind("tempfile", 0) == 0 || name.rfind("tempdir", 0) == 0) {
                // A separate error code, because the loop stops when ec is set; one entry that
                // cannot be removed should not keep the rest from being cleaned.
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
    }
    ::flock(lock, LOCK_SH);  // held, with the descriptor, until the process ends
    ::setenv("POCL_CACHE_DIR", cache.c_str(), 1);
}

// Loads the configuration and PoCL; on any failure the stand-in offers no platform.
void initialise(State& s) {
    // A named configuration that cannot be read or parsed ends the set-up without a platform; it
    // does not fall back to the machine profile, so a mistake in the file does not go unnoticed.
    if (const char* path = std::getenv("QUORL_OPENCL_CONFIG"); path != nullptr && *path != '\0') {
        std::ifstream in(path);
        if (!in) return fail(std::string("cannot read the configuration ") + path);
        std::stringstream text;
        text << in.rdbuf();
        try {
            s.config = parseStandInConfig(text.str());
        } catch (const std::exception& e) {
            return fail(std::string("bad configuration ") + path + ": " + e.what());
        }
    } else {
        try {
            s.config = defaultStandInConfig(platform::MachineProfile::current());
        } catch (const std::exception& e) {
            return fail(std::string("no machine profile: ") + e.what());
        }
        // A machine without graphics: nothing to present, and PoCL need not be loaded.
        if (s.config.platforms.empty()) return;
    }
    if (!s.config.tracePath.empty()) {
        s.trace = std::fopen(s.config.tracePath.c_str(), "a");
        if (s.trace == nullptr) fail("cannot open the trace " + s.config.tracePath);
    }

    // Has to run before PoCL is loaded, so that the cache directory is already in the environment
    // when PoCL looks for it.
    setUpPoclCache();
    void* pocl = ::dlopen("libpocl.so.2", RTLD_NOW | RTLD_LOCAL);
    if (pocl == nullptr) return fail(std::string("cannot load PoCL: ") + ::dlerror());
    using Lookup = void*(CL_API_CALL*)(const char*);
    using GetIds = cl_int(CL_API_CALL*)(cl_uint, cl_platform_id*, cl_uint*);
    auto lookup = reinterpret_cast<Lookup>(::dlsym(pocl, "clGetExtensionFunctionAddress"));
    auto getIds = lookup != nullptr ? reinterpret_cast<GetIds>(lookup("clIcdGetPlatformIDsKHR")) : nullptr;
    cl_uint count = 0;
    if (getIds == nullptr || getIds(1, &s.poclPlatform, &count) != CL_SUCCESS || count == 0) {
        return fail("PoCL offers no platform");
    }
    s.pocl = *s.poclPlatform->dispatch;
    if (s.pocl.clGetDeviceIDs(s.poclPlatform, CL_DEVICE_TYPE_ALL, 1, &s.poclDevice, nullptr) != CL_SUCCESS) {
        s.poclPlatform = nullptr;
        return fail("PoCL offers no device");
    }
    buildTable(s);

    // The space is reserved up front because the addresses of these elements become the handles
    // given to callers; a vector that grew would move them. All platforms are stored before the
    // second loop takes their addresses for the devices.
    s.platforms.reserve(s.config.platforms.size());
    s.devices.reserve(s.config.platforms.size());
    for (std::size_t i = 0; i < s.config.platforms.size(); ++i) {
        s.platforms.push_back(_cl_platform_id{&s.table, i});
        s.devices.emplace_back();
        s.devices.back().reserve(s.config.platforms[i].devices.size());
    }
    for (std::size_t i = 0; i < s.config.platforms.size(); ++i) {
        for (const DeviceConfig& d : s.config.platforms[i].devices) {
            s.devices[i].push_back(_cl_device_id{&s.table, &s.platforms[i], d});
        }
    }
}

cl_int CL_API_CALL getPlatformIDs(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
    State& s = state();
    // Other threads that arrive during the set-up wait here until it is finished. The later
    // functions rely on this call having come first: before it the platform list is empty, and any
    // platform handle is refused as invalid.
    std::call_once(s.once, [&] { initialise(s); });
    trace("clIcdGetPlatformIDsKHR");
    if ((entries == 0 && platforms != nullptr) || (platforms == nullptr && count == nullptr))
        return CL_INVALID_VALUE;
    if (count != nullptr) *count = static_cast<cl_uint>(s.platforms.size());
    for (cl_uint i = 0; platforms != nullptr && i < entries && i < s.platforms.size(); ++i) {
        platforms[i] = &s.platforms[i];
    }
    // With no platforms, a caller that passed count gets 0 and success, while one that passed just
    // an array gets CL_PLATFORM_NOT_FOUND_KHR, as it has no other way to learn that nothing was
    // written.
    return s.platforms.empty() && count == nullptr ? CL_PLATFORM_NOT_FOUND_KHR : CL_SUCCESS;
}

}  // namespace
}  // namespace vorn::vendor

// The entry points the loader looks up in an installable client driver.
extern "C" {

__attribute__((visibility("default"))) cl_int CL_API_CALL clIcdGetPlatformIDsKHR(cl_uint entries,
                                                                                 cl_platform_id* platforms,
                                                                                 cl_uint* count) {
    return vorn::vendor::getPlatformIDs(entries, platforms, count);
}

// Answers just the two names the loader needs before it holds a handle with a table; for other
// names, and for null, it returns null. The table's entry of the same name is the separate
// function extensionAddress.
__attribute__((visibility("default"))) void* CL_API_CALL clGetExtensionFunctionAddress(const char* name) {
    if (name != nullptr && std::strcmp(name, "clIcdGetPlatformIDsKHR") == 0) {
        return reinterpret_cast<void*>(&clIcdGetPlatformIDsKHR);
    }
    if (name != nullptr && std::strcmp(name, "clGetPlatformInfo") == 0) {  // the loader asks for it here
        return reinterpret_cast<void*>(&vorn::vendor::getPlatformInfo);
    }
    return nullptr;
}

}  // extern "C"
