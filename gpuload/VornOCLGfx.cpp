// VornOCLGfx: the graphics load that Vorn starts for the integrated-graphics workload kind, with the
// command line "-tGEMM -pQuorl -P90" (no program name in front). It keeps the integrated device busy
// and shows the hidden window "yapp-dx" until its process is ended.

#include "gpuload/DeviceLoad.h"

#if defined(VORN_ADDRESS_SANITIZER)
// PoCL and the LLVM it compiles kernels with keep caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\nleak:libclang\n";
}
#endif

int main(int argc, char** argv) {
    using namespace vorn::gpuload;
    return runDeviceLoad({"VornOCLGfx", DeviceKind::Integrated, "yapp-dx"}, argc, argv);
}
