// The host executable of the test driver.
#include "platform/kernel/DriverHost.h"
#include "platform/kernel/tests/TestDriver.h"

int main(int argc, char** argv) {
    return vorn::kernel::runDriverHost(argc, argv, vorn::kernel::testdriver::DriverEntry);
}
