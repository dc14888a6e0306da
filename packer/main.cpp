// BrelPack: packs a folder of installation files into an executable as a cabinet resource.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "packer/BrelPack.h"
#include "packer/StopSignals.h"
#include "platform/win/WideText.h"

int main(int argc, char** argv) {
    vorn::packer::installStopSignals();
    vorn::packer::registerBrelPackResources();
    std::vector<std::wstring> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(vorn::win::utf8ToWide(argv[i]));
    }
    const int code = vorn::packer::runBrelPack(arguments);
    std::fflush(stdout);
    return code;
}
