// readerq <key> '<request json>': creates one reader through the reader factory on this machine
// and prints its Init result, its supported features and its answer to the request.
#include <signal.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"
#include "app/ReaderApiFactory.h"
#include "program/Program.h"
#include "sdk/jsondepth/JsonDepth.h"

namespace {

// SIGINT, SIGTERM and SIGHUP end the run as it ends by itself: the signal is kept until the
// hardware is given back (the run is short), then ends the process as it would have.
std::atomic<int> stopSignal{0};

void keepSignal(int caught) {
    stopSignal = caught;
}

void deferStopSignals() {
    struct sigaction action {};
    action.sa_handler = keepSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

int run(int argc, char** argv);

// Why a reader gave no value, by its status (the reader's own word is printed as "Value").
std::string failureOf(const nlohmann::json& request, std::int32_t status) {
    if (status == 2025) return "the package index is out of range";
    if (status == 4) return "the machine has no such value for this package";
    const bool named = request.is_object() && request.contains("feature") && request["feature"].is_string();
    if (!request.is_null() && !named) return "the request names no \"feature\" text";
    return "the reader could not answer the request (status " + std::to_string(status) + ")";
}

}  // namespace

int main(int argc, char** argv) {
    deferStopSignals();
    const int status = run(argc, argv);
    if (const int caught = stopSignal.load()) {
        ::signal(caught, SIG_DFL);
        ::raise(caught);
    }
    return status;
}

namespace {

int run(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: readerq <key> '<request json>'\n";
        return 2;
    }
    if (vorn::jsonNestedDeeperThan(argv[2])) {
        std::cerr << "request refused: " << vorn::jsonTooDeepReason() << "\n";
        return 2;
    }
    nlohmann::json request = nlohmann::json::parse(argv[2], nullptr, false);
    if (request.is_discarded()) {
        std::cerr << "request is not JSON: " << argv[2] << "\n";
        return 2;
    }
    try {
        vorn::setCurrentDirectory(vorn::getExecutablePath());
        // The driver service this run started stops when the run ends, as it does for Vorn.
        vorn::Program program;
        vorn::PlatformContext& context = program.context();
        std::shared_ptr<vorn::api::IReaderApi> reader;
        const std::int32_t init = context.getReader(argv[1], reader);
        std::cout << "Init: " << init << std::endl;
        if (!reader) {
            std::cerr << "readerq: "
                      << (init == vorn::ReaderApiFactory::kUnknownReader ? "no reader is named \""
                                                                         : "the reader \"")
                      << argv[1]
                      << (init == vorn::ReaderApiFactory::kUnknownReader
                              ? "\""
                              : "\" is not available on this machine")
                      << std::endl;
            return 1;
        }
        std::string supported;
        reader->GetSupportedFeatures(supported);
        std::cout << "GetSupportedFeatures: " << supported << "\n";
        std::string value;
        const std::int32_t status = reader->GetValue(request, value);
        std::cout << "GetValue: " << status << "\n"
                  << "Value: " << value << std::endl;
        if (status != 0) {
            std::cerr << "readerq: no value: " << failureOf(request, status) << std::endl;
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "readerq: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace
