// VornOCLDG: the graphics workload that Vorn starts for the discrete-graphics load kind.

#include "gpuload/GraphicsWorkload.h"

#if defined(VORN_ADDRESS_SANITIZER)
// PoCL and the LLVM it compiles kernels with keep caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\nleak:libclang\n";
}
#endif

int main(int argc, char** argv) {
    return vorn::gpuload::runProgram(argc, argv);
}
