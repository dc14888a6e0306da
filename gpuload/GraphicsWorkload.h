#pragma once
// VornOCLDG: keeps one discrete GPU busy with OpenCL kernels at one of four load levels until the
// process is ended from outside. The frame (options, platform and device choice, the status rule)
// and the three tests (HBM, GEMM, TRIAD).

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::gpuload {

// The program's one exception type: a message and nothing else.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string test = "GEMM";
    std::string platformNamePart = "Graphics";
    std::uint32_t deviceIndex = 0;  // 0..50
    int loadVariant = 0;            // 0 level 100, 1 level 90, 2 level 80, 3 level 70
    std::int32_t gemmM = 2048;      // replaced by the GEMM test's own sizes
    std::int32_t gemmK = 2048;
    std::int32_t gemmN = 2048;
};

// The number of an option's value, read whole (the one reading of numbers) from `low` to `high`.
// Another ends the program with "ERROR: Invalid <option> value "<value>". Expected <expected>."
// on standard output and exit code 1.
std::int32_t wholeOption(const std::string& option, const std::string& value, std::int32_t low,
                         std::int32_t high, const std::string& expected);

// What the loader and the devices tell, under the status rule.
std::string platformName(cl_platform_id platform);
std::string deviceText(cl_device_id device, cl_device_info param);
std::vector<cl_platform_id> platforms();
// The platform's devices of the types, in device ordering: names descending, compared byte by
// byte as unsigned values, the longer first where one name starts the other.
std::vector<cl_device_id> orderedDevices(cl_platform_id platform, cl_device_type mask);

// Flushes the console streams and ends the process at once, as the status rule does.
[[noreturn]] void endProcess(int code);

// The status rule: 0 returns; anything else reports the code and ends the process with 1.
void exitOnClError(cl_int status);

// Reads the options that follow the program name; an option letter it does not know ends the process.
void parseOptions(int argc, char** argv, Options& options);

cl_platform_id selectPlatform(const std::string& namePart);
cl_platform_id selectPlatform();  // the first platform
bool hasDiscreteGpu(cl_platform_id platform);
cl_device_type parseDeviceType(const std::string& text);
cl_device_id selectDevice(cl_platform_id platform, const std::string& deviceArgument,
                          const std::string& typeText);
std::int32_t textToInt(const std::string& text);

// The whole program: banner, options, choice of platform and device, the test. Returns the exit code.
int runProgram(int argc, char** argv);

// The tests; each returns only after its loop bound, which in practice never comes.
void runHbmTest(cl_device_id device, cl_context context, cl_command_queue queue, int loadVariant);
void runGemmTest(cl_device_id device, cl_context context, cl_command_queue queue, int loadVariant);
void runTriadTest(cl_device_id device, cl_context context, cl_command_queue queue);

}  // namespace vorn::gpuload
