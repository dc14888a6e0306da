// VornOCLGLCM: the graphics load that Vorn starts, for one family of discrete devices, with the
// command line "VornOCLGLCM.exe -tGEMM -P<level> -C<device>". It keeps that discrete device busy
// until its process is ended.

#include "gpuload/DeviceLoad.h"

#if defined(VORN_ADDRESS_SANITIZER)
// PoCL and the LLVM it compiles kernels with keep caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\nleak:libclang\n";
}
#endif

int main(int argc, char** argv) {
    using namespace vorn::gpuload;
    return runDeviceLoad({"VornOCLGLCM", DeviceKind::Discrete, nullptr}, argc, argv);
}
