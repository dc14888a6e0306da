// VornOCLGfx: the graphics load that Vorn starts for the integrated-graphics workload kind, with the
// command line "-tGEMM -pQuorl -P90" (no program name in front). It keeps the integrated device busy
// and shows the hidden window "yapp-dx" until its process is ended.

#include "gpuload/DeviceLoad.h"

int main(int argc, char** argv) {
    using namespace vorn::gpuload;
    return runDeviceLoad({"VornOCLGfx", DeviceKind::Integrated, "yapp-dx"}, argc, argv);
}
