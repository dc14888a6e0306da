// VornOCLDG: the graphics workload that Vorn starts for the discrete-graphics load kind.

#include "gpuload/GraphicsWorkload.h"

int main(int argc, char** argv) {
    return vorn::gpuload::runProgram(argc, argv);
}
