// readerq <key> '<request json>': creates one reader through the reader factory on this machine
// and prints its Init result, its supported features and its answer to the request.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"
#include "app/Subsystems.h"
#include "readers/cpu/PlexaAccess.h"
#include "readers/cpu/Topology.h"

namespace {

// Gives back what the platform context started, so the last user removes the driver service.
struct Release {
    ~Release() {
        vorn::Topology::releaseLibrary();
        vorn::PlexaAccess::getInstance()->terminate();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: readerq <key> '<request json>'\n";
        return 2;
    }
    nlohmann::json request = nlohmann::json::parse(argv[2], nullptr, false);
    if (request.is_discarded()) {
        std::cerr << "request is not JSON: " << argv[2] << "\n";
        return 2;
    }
    try {
        vorn::setCurrentDirectory(vorn::getExecutablePath());
        vorn::registerReadersAndWorkloads();
        Release release;
        vorn::PlatformContext& context = vorn::PlatformContext::getInstance();
        context.Initialize();
        std::shared_ptr<vorn::api::IReaderApi> reader;
        const std::int32_t init = context.getReader(argv[1], reader);
        std::cout << "Init: " << init << "\n";
        if (!reader) return 1;
        std::string supported;
        reader->GetSupportedFeatures(supported);
        std::cout << "GetSupportedFeatures: " << supported << "\n";
        std::string value;
        const std::int32_t status = reader->GetValue(request, value);
        std::cout << "GetValue: " << status << "\n"
                  << "Value: " << value << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "readerq: " << e.what() << std::endl;
        return 1;
    }
}
