// Plexadrv: the driver hosted on the kernel framework, serving its device until it is stopped.
#include "driver/DriverEntry.h"
#include "platform/kernel/DriverHost.h"

int main(int argc, char** argv) { return vorn::kernel::runDriverHost(argc, argv, DriverEntry); }
