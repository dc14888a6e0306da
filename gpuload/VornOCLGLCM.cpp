// VornOCLGLCM: the graphics load that Vorn starts, for one family of discrete devices, with the
// command line "VornOCLGLCM.exe -tGEMM -P<level> -C<device>". It keeps that discrete device busy
// until its process is ended.

#include "gpuload/DeviceLoad.h"

int main(int argc, char** argv) {
    using namespace vorn::gpuload;
    return runDeviceLoad({"VornOCLGLCM", DeviceKind::Discrete, nullptr}, argc, argv);
}
