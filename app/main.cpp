#include <exception>
#include <iostream>
#include <string_view>

#include "app/AppHelpers.h"

// Entry of the main program. Service and command-line modes join as their subsystems land;
// until then only the version banner is served.
int main(int argc, char** argv) {
    try {
        // Every bare file name of the program resolves against the executable's folder.
        vorn::setCurrentDirectory(vorn::getExecutablePath());
        for (int i = 1; i < argc; ++i) {
            if (std::string_view(argv[i]) == "-v" || std::string_view(argv[i]) == "-V") {
                std::cout << "****   Version Information   ****\n"
                          << "**** End of Version Information ****\n";
                return 0;
            }
        }
        std::cerr << "Vorn: only -v is available in this build\n";
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}
