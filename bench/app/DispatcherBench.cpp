// Cost of one command through the dispatcher in observer mode: parse, table lookup, handler,
// reply envelope and delivery; with a stand-in handler and with the generic handler itself.
#include <benchmark/benchmark.h>

#include "app/AppHelpers.h"
#include "app/CommandFactoryImpl.h"
#include "app/CommandResponse.h"
#include "app/GenericCmdHandler.h"
#include "app/ServiceManager.h"

namespace {

using nlohmann::json;

class CountingObserver : public vorn::VornObserver {
  public:
    // Adds up reply lengths, which the runs report as bytes processed.
    void sendResultMsg(vorn::CommMsg message) override { bytes += message.getLength(); }
    std::int64_t bytes = 0;
};

class EchoHandler : public vorn::ICommandHandler {
  public:
    // Holds a reference to the caller's pointer rather than its value, because the handler is
    // built before the manager exists.
    explicit EchoHandler(vorn::ServiceManager*& manager) : manager_(manager) {}
    void handleCommand(json& request, vorn::CommMsg& message) override {
        // The reply starts as a copy of the incoming message and only has its data replaced.
        vorn::CommMsg reply = message;
        const json data = request["params"];
        reply.setData(vorn::makeResponseEnvelope(request["Command"], request["Command"].get<std::string>(),
                                                 "Success", "Success", &data));
        manager_->sendOneResponse(std::move(reply));
    }

  private:
    vorn::ServiceManager*& manager_;
};

void runDispatcher(benchmark::State& state, const std::string& request) {
    // The manager takes over the factory, and the factory needs its handler first, so the handler
    // is given a pointer that is still null. It is set below, before the first command is
    // processed.
    vorn::ServiceManager* self = nullptr;
    auto factory = std::make_unique<vorn::CommandFactoryImpl>();
    factory->addHandler(vorn::CommandHandlerKind::Generic, std::make_shared<EchoHandler>(self));
    vorn::ServiceManager manager(std::move(factory));
    self = &manager;
    CountingObserver observer;
    manager.registerObserver(&observer);
    // The message is built inside the loop, so its construction from the request text counts
    // towards the measured time.
    for (auto _ : state) manager.processCommand(vorn::CommMsg(request));
    // The library expects totals over all iterations here, which is what the observer has
    // gathered.
    state.SetBytesProcessed(observer.bytes);
    state.SetItemsProcessed(state.iterations());
}

void BM_UnknownCommand(benchmark::State& state) {
    runDispatcher(state, R"({"Command":"NoSuchCommand","params":{}})");
}
void BM_NotJson(benchmark::State& state) {
    runDispatcher(state, "not json at all");
}

void BM_HandledCommand(benchmark::State& state) {
    json params = json::object();
    // Each parameter has a 32-character value, so an argument of 100 gives 3200 bytes of values
    // plus keys and punctuation. This is built before the timed loop starts.
    for (int i = 0; i < state.range(0); ++i) params["key" + std::to_string(i)] = std::string(32, 'v');
    runDispatcher(state, json{{"Command", "GetSettings"}, {"params", params}}.dump());
}

// The generic handler itself, its canned replies read from beside the program.
void runGeneric(benchmark::State& state, const std::string& request) {
    vorn::ServiceManager* self = nullptr;
    auto context = std::make_shared<vorn::GenericCmdContext>(vorn::getExecutablePath(), vorn::OsNames{});
    auto factory = std::make_unique<vorn::CommandFactoryImpl>();
    factory->addHandler(vorn::CommandHandlerKind::Generic,
                        std::make_shared<vorn::GenericCmdHandler>(context, [&self](vorn::CommMsg reply) {
                            // `self` is captured by reference and read when a reply is sent; a
                            // copy taken here would stay null.
                            return self->sendOneResponse(std::move(reply));
                        }));
    vorn::ServiceManager manager(std::move(factory));
    self = &manager;
    CountingObserver observer;
    manager.registerObserver(&observer);
    // Context, handler and manager are set up once above, so their construction is not timed.
    for (auto _ : state) manager.processCommand(vorn::CommMsg(request));
    state.SetBytesProcessed(observer.bytes);
    state.SetItemsProcessed(state.iterations());
}

void BM_GetSettings(benchmark::State& state) {
    runGeneric(state, R"({"Command":"GetSettings"})");
}
void BM_CannedReply(benchmark::State& state) {
    runGeneric(state, R"({"Command":"GetFavConnList","params":{}})");
}
void BM_SetSettingsRefused(benchmark::State& state) {
    runGeneric(state, R"({"Command":"SetSettings","params":{"Args":{}}})");
}

BENCHMARK(BM_GetSettings);
BENCHMARK(BM_CannedReply);
BENCHMARK(BM_SetSettingsRefused);
BENCHMARK(BM_UnknownCommand);
BENCHMARK(BM_NotJson);
// The arguments are the parameter counts read through state.range(0), showing how cost grows with
// the size of the request.
BENCHMARK(BM_HandledCommand)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
