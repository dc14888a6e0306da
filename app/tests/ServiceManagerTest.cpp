/*
 * Feeds JSON command texts to a ServiceManager and compares the replies that reach its observers
 * or its client sender. In the fixture a request goes through processCommand to a lambda handler,
 * whose answer returns through sendOneResponse to a recording observer. The concurrency tests
 * build their own managers and check that commands and posted work exclude one another, that the
 * thread running a command may enter again, and that pushed messages do not wait for the command
 * lock. Handlers need the manager that owns them, so they reach it through a pointer that is
 * filled in before the first command.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/CommandFactoryImpl.h"
#include "app/CommandResponse.h"
#include "app/ServiceManager.h"
#include "app/tests/CommandTestSupport.h"
#include "sdk/jsondepth/JsonDepth.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using nlohmann::json;

// Makes a handle from a plain number. The tests compare such handles and do not follow them, so
// the number need not be a valid address.
CommConnectionHandle connection(std::uintptr_t value) {
    return reinterpret_cast<CommConnectionHandle>(value);
}

// Lets a test write a handler as a lambda. Request and message are passed on by reference, so the
// lambda works on the caller's objects, and an exception it throws passes through to the manager.
class FunctionHandler : public ICommandHandler {
  public:
    explicit FunctionHandler(std::function<void(json&, CommMsg&)> run) : run_(std::move(run)) {}
    void handleCommand(json& request, CommMsg& message) override { run_(request, message); }

  private:
    std::function<void(json&, CommMsg&)> run_;
};

// Keeps the messages it receives in order of arrival. The mutex is needed because a push may come
// from a worker thread, as in PushesDoNotWaitForTheRunningCommand.
class RecordingObserver : public VornObserver {
  public:
    void sendResultMsg(CommMsg message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    // Returns a copy made under the lock, so the caller can walk it while further messages arrive.
    std::vector<CommMsg> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        // The lock is left to messages(): std::mutex is not recursive, so holding it here as well
        // would deadlock.
        for (const auto& m : messages()) out.push_back(m.getData());
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

  private:
    mutable std::mutex mutex_;  // guards messages_
    std::vector<CommMsg> messages_;
};

// A dispatcher in observer mode whose table holds test handlers:
// Monitor: answers "Success" with the request's params as data;
// Generic: fails without answering; Log: answers an error, then fails (as the generic handler
// does per request); Graph: answers nothing, like a name without operation.
class ServiceManagerTest : public ::testing::Test {
  protected:
    // The table is filled first because the factory is moved into the manager. The lambdas that
    // capture this use the manager member while it is still null here, which works because they
    // run only once a command is processed.
    ServiceManagerTest() {
        auto factory = std::make_unique<CommandFactoryImpl>();
        factory->addHandler(CommandHandlerKind::Monitor,
                            std::make_shared<FunctionHandler>([this](json& request, CommMsg& message) {
                                reply(message, request, "Success", "Success",
                                      request.value("params", json::object()));
                            }));
        factory->addHandler(CommandHandlerKind::Generic,
                            std::make_shared<FunctionHandler>([](json& request, CommMsg&) {
                                (void)request.at("params").at("Args").get<std::string>();
                                // Reached only when params.Args is a string. A missing or mistyped
                                // member makes the line above throw a json exception first, and
                                // that text then becomes the reply's message in place of "boom".
                                throw std::runtime_error("boom");
                            }));
        factory->addHandler(CommandHandlerKind::Log,
                            std::make_shared<FunctionHandler>([this](json& request, CommMsg& message) {
                                reply(message, request, "error", "StartLoggingRequest Failed", nullptr);
                                // Thrown after the reply has gone out. The envelope test expects a
                                // single reply, so this text must not reach the observer.
                                throw std::runtime_error("raised again");
                            }));
        factory->addHandler(CommandHandlerKind::Graph,
                            std::make_shared<FunctionHandler>([](json&, CommMsg&) {}));
        manager = std::make_unique<ServiceManager>(std::move(factory));
        manager->setMode(ServiceManager::kObserverMode);
        // The manager gets a bare pointer, so the observer has to outlive its registration.
        manager->registerObserver(&observer);
    }

    // Sends a handler's answer the way a real one would travel. The message in the envelope begins
    // with the command name, as in "GetCommonData Success", and null data leaves the "Data" member
    // out altogether.
    void reply(const CommMsg& request, const json& requestJson, const std::string& status,
               const std::string& message, const json& data) {
        // Starting from a copy of the request keeps its connection, so the answer goes back to the
        // client that asked; only the text is replaced.
        CommMsg response = request;
        const std::string name = requestJson["Command"].get<std::string>();
        response.setData(makeResponseEnvelope(requestJson["Command"], name, status, message,
                                              data.is_null() ? nullptr : &data));
        manager->sendOneResponse(std::move(response));
    }

    // Runs one request and returns the texts of its replies. Earlier messages are cleared first,
    // and no waiting is needed because the fixture's handlers answer on the calling thread before
    // processCommand returns.
    std::vector<std::string> run(const std::string& request) {
        observer.clear();
        manager->processCommand(
            CommMsg(connection(0x77), static_cast<std::int64_t>(request.size()), request.data()));
        return observer.texts();
    }

    // Declared before the manager, so it is destroyed after it and the registered pointer stays
    // valid for the manager's whole life.
    RecordingObserver observer;
    std::unique_ptr<ServiceManager> manager;
};

// Gives empty arrays inside one another: nested(2) is "[[]]", and nested(0) is an empty text.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Compares complete reply texts, so wording, member order and number of replies are all fixed
// here. Clients that match on these texts would notice a change in any of them, the spelling of
// "unknwon" included.
TEST_F(ServiceManagerTest, Envelope) {
    using V = std::vector<std::string>;
    // The reply when no usable name can be read: "Command" is empty. A "Command" that is present
    // but not a string is echoed instead, as the cases with 5 and null show.
    const std::string wrongFormat =
        R"({"Command":"","CommandStatus":{"Message":" : received message in wrong format","Status":"error"}})";
    // The request's object is one level: its "params" nests one fewer than the bound.
    const std::string atTheBound = nested(kMaxJsonDepth - 1);
    // "Command" is empty here even for a request that names GetCommonData. With the bound of 1000,
    // 999 arrays inside the request's object make 1000 levels and are served, while 1000 arrays
    // make 1001 and are refused.
    const std::string tooDeep =
        R"({"Command":"","CommandStatus":{"Message":" : received message in wrong format: arrays and objects nest deeper than 1000 levels","Status":"error"}})";
    struct Case {
        std::string title;
        std::string request;
        V replies;
    };
    // An empty reply list means that nothing may be sent. The expected texts have their members in
    // alphabetical order because nlohmann::json keeps objects sorted by key, whatever order the
    // request used.
    const std::vector<Case> cases = {
        {"unknown command",
         R"({"Command":"NoSuchCommand","params":{}})",
         {R"({"Command":"NoSuchCommand","CommandStatus":{"Message":"NoSuchCommand unknwon command","Status":"error"}})"}},
        {"names are case-sensitive",
         R"({"Command":"getcommondata"})",
         {R"({"Command":"getcommondata","CommandStatus":{"Message":"getcommondata unknwon command","Status":"error"}})"}},
        {"protocol name whose handler is not built",
         R"({"Command":"StartWorkload"})",
         {R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload unknwon command","Status":"error"}})"}},
        {"not JSON", "this is not json", {wrongFormat}},
        {"empty text", "", {wrongFormat}},
        {"cut JSON", R"({"Command":"GetCommonData")", {wrongFormat}},
        {"JSON with a comment", "{\"Command\":\"GetCommonData\"} // x", {wrongFormat}},
        // A number too large for a double is not JSON either; it must not end the service.
        {"number out of range", R"({"Command":"GetCommonData","params":{"n":1e500}})", {wrongFormat}},
        {"number out of range alone", "-1e999", {wrongFormat}},
        {"Command a number",
         R"({"Command":5})",
         {R"({"Command":5,"CommandStatus":{"Message":" : received message in wrong format","Status":"error"}})"}},
        {"Command null",
         R"({"Command":null})",
         {R"({"Command":null,"CommandStatus":{"Message":" : received message in wrong format","Status":"error"}})"}},
        {"no Command", R"({"params":{}})", {wrongFormat}},
        {"not an object", R"(["GetCommonData"])", {wrongFormat}},
        // Deeper than the handlers' copies and replies could carry: refused before it is built.
        {"nested too deep", R"({"Command":"GetCommonData","params":)" + nested(1000000) + "}", {tooDeep}},
        {"objects nested too deep", std::string(1000000, '{'), {tooDeep}},
        {"nested one level too deep",
         R"({"Command":"GetCommonData","params":)" + nested(kMaxJsonDepth) + "}",
         {tooDeep}},
        {"nested to the bound",
         R"({"Command":"GetCommonData","params":)" + atTheBound + "}",
         {R"({"Command":"GetCommonData","CommandStatus":{"Message":"GetCommonData Success","Status":"Success"},"Data":)" +
          atTheBound + "}"}},
        {"handled, members sorted, data present",
         R"({"params":{"z":1,"a":{"y":2,"b":3}},"Command":"GetCommonData"})",
         {R"({"Command":"GetCommonData","CommandStatus":{"Message":"GetCommonData Success","Status":"Success"},"Data":{"a":{"b":3,"y":2},"z":1}})"}},
        {"handler fails without a reply",
         R"({"Command":"GetSettings","params":{"Args":"x"}})",
         {R"({"Command":"GetSettings","CommandStatus":{"Message":"GetSettings boom","Status":"error"}})"}},
        {"handler fails on a mistyped member",
         R"({"Command":"SetSettings","params":{"Args":1}})",
         {R"({"Command":"SetSettings","CommandStatus":{"Message":"SetSettings [json.exception.type_error.302] type must be string, but is number","Status":"error"}})"}},
        {"handler answered before failing: one reply",
         R"({"Command":"StartLogging"})",
         {R"({"Command":"StartLogging","CommandStatus":{"Message":"StartLogging StartLoggingRequest Failed","Status":"error"}})"}},
        {"name without operation: no reply", R"({"Command":"StopGraph2"})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.request), c.replies) << c.title;
}

// The bad requests fail at different points: "garbage" in parsing, the number 7 and the array for
// want of a string name, and GetSettings inside its handler, since it has no params. Each must
// give one reply and leave the manager able to answer the good request exactly as before.
TEST_F(ServiceManagerTest, NextRequestServedAfterBadOnes) {
    const std::string good = R"({"Command":"GetCommonData","params":{"n":1}})";
    const auto expected = run(good);
    ASSERT_EQ(expected.size(), 1U);
    for (const std::string bad : {"garbage", "{\"Command\":7}", "{\"Command\":\"GetSettings\"}", "[]"}) {
        EXPECT_EQ(run(bad).size(), 1U) << bad;
        EXPECT_EQ(run(good), expected) << "after " << bad;
    }
}

// The four requests take different ways to a reply: a handler's answer, an unknown name, a text
// that is not JSON, and a handler that throws. The connection has to survive on each of them.
TEST_F(ServiceManagerTest, ReplyKeepsTheRequestConnection) {
    for (const std::string request : {R"({"Command":"GetCommonData"})", R"({"Command":"Nope"})", "nope",
                                      R"({"Command":"GetSettings"})"}) {
        observer.clear();
        // Called directly instead of through run(), which returns the texts alone and drops the
        // connection.
        manager->processCommand(
            CommMsg(connection(0x5150), static_cast<std::int64_t>(request.size()), request.data()));
        const auto messages = observer.messages();
        ASSERT_EQ(messages.size(), 1U) << request;
        EXPECT_EQ(messages[0].getClient(), connection(0x5150)) << request;
        // A handler's reply begins as a copy of the request, so setData has to replace the length
        // along with the text; otherwise the request's size would remain.
        EXPECT_EQ(messages[0].getLength(), static_cast<std::int64_t>(messages[0].getData().size()));
    }
}

// The manager keeps observers as a set of pointers: a second registration, a null pointer and the
// removal of an unknown observer all leave the count alone. The fixture's own observer is the
// other one in the count of 2.
TEST_F(ServiceManagerTest, ObserverSet) {
    RecordingObserver second;
    manager->registerObserver(&second);
    manager->registerObserver(&second);
    manager->registerObserver(nullptr);
    EXPECT_EQ(manager->observerCount(), 2U);
    RecordingObserver never;
    manager->unregisterObserver(&never);
    EXPECT_EQ(manager->observerCount(), 2U);

    EXPECT_TRUE(manager->sendOneResponse(CommMsg(std::string("pushed"))));
    EXPECT_EQ(observer.texts(), std::vector<std::string>{"pushed"});
    EXPECT_EQ(second.texts(), std::vector<std::string>{"pushed"});  // once, although registered twice

    manager->unregisterObserver(&second);
    manager->unregisterObserver(&observer);
    EXPECT_EQ(manager->observerCount(), 0U);
    // In observer mode a message with no one to receive it still counts as sent. Server mode
    // differs: without a sender the call returns false.
    EXPECT_TRUE(manager->sendOneResponse(CommMsg(std::string("nobody"))));
    EXPECT_EQ(second.texts().size(), 1U);
}

// Observers are called by ascending address, not in order of registration. Elements of one array
// have rising addresses, which makes the expected order known.
TEST_F(ServiceManagerTest, ObserversInAddressOrder) {
    struct OrderObserver : VornObserver {
        std::vector<const VornObserver*>* order = nullptr;
        void sendResultMsg(CommMsg) override { order->push_back(this); }
    };
    manager->unregisterObserver(&observer);
    std::vector<const VornObserver*> order;
    OrderObserver observers[3];
    // Each observer writes through this pointer without checking it, so it must be set before the
    // first message.
    for (auto& o : observers) o.order = &order;
    // Registered as 2, 0, 1 so that neither the order of registration nor its reverse gives the
    // expected 0, 1, 2.
    manager->registerObserver(&observers[2]);
    manager->registerObserver(&observers[0]);
    manager->registerObserver(&observers[1]);
    manager->sendOneResponse(CommMsg(std::string("x")));
    EXPECT_EQ(order, (std::vector<const VornObserver*>{&observers[0], &observers[1], &observers[2]}));
}

// In server mode replies go to the client sender alone, and sendOneResponse returns what that
// sender returns.
TEST_F(ServiceManagerTest, ServerModeSendsThroughTheTransport) {
    EXPECT_EQ(manager->getMode(), ServiceManager::kObserverMode);
    manager->setMode(ServiceManager::kServerMode);
    EXPECT_EQ(manager->getMode(), ServiceManager::kServerMode);
    // Checked before setClientSender: with no sender set, the call must report failure and not
    // call an empty function.
    EXPECT_FALSE(manager->sendOneResponse(CommMsg(std::string("no transport yet"))));

    std::vector<std::pair<CommConnectionHandle, std::string>> sent;
    bool accept = true;
    // Captures by reference, so changing accept further down changes the answer of the sender
    // already installed.
    manager->setClientSender([&](CommConnectionHandle connection, const std::string& text) {
        sent.emplace_back(connection, text);
        return accept;
    });
    // 18 is the length of the text {"Command":"Nope"}: two braces, nine characters for the quoted
    // key, a colon and six for the quoted name.
    manager->processCommand(CommMsg(connection(0x99), 18, R"({"Command":"Nope"})"));
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].first, connection(0x99));
    EXPECT_EQ(sent[0].second,
              R"({"Command":"Nope","CommandStatus":{"Message":"Nope unknwon command","Status":"error"}})");
    accept = false;
    EXPECT_FALSE(manager->sendOneResponse(CommMsg(connection(0x99), 1, "x")));
    EXPECT_TRUE(observer.texts().empty());  // observers are not served in server mode
    manager->setClient(connection(0x99));
}

// Commands from two threads never overlap inside the handlers.
TEST(ServiceManagerConcurrencyTest, CommandsAreSerialised) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> handled{0};
    auto factory = std::make_unique<CommandFactoryImpl>();
    factory->addHandler(CommandHandlerKind::Monitor, std::make_shared<FunctionHandler>([&](json&, CommMsg&) {
                            // fetch_add returns the value before the addition, so anything but 0
                            // means that another handler is inside at this moment.
                            if (inside.fetch_add(1) != 0) ++overlaps;
                            // Stretches the time spent inside; without it two unguarded handlers
                            // might slip past each other and the test would pass by luck.
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                            inside.fetch_sub(1);
                            ++handled;
                        }));
    ServiceManager manager(std::move(factory));
    auto post = [&] {
        for (int i = 0; i < 100; ++i)
            manager.processCommand(CommMsg(std::string(R"({"Command":"GetCommonData"})")));
    };
    std::thread a(post), b(post);
    a.join();
    b.join();
    // Two threads with 100 commands each: serialising must delay commands, not drop them.
    EXPECT_EQ(handled, 200);
    EXPECT_EQ(overlaps, 0);
}

// A worker thread pushes messages while a command runs; the command waits for that push, so a
// response that took the command lock would never arrive.
TEST(ServiceManagerConcurrencyTest, PushesDoNotWaitForTheRunningCommand) {
    RecordingObserver observer;
    // The handler has to exist before the manager that takes it, so it captures this pointer by
    // reference and finds the manager's address there once it runs.
    ServiceManager* self = nullptr;
    auto factory = std::make_unique<CommandFactoryImpl>();
    factory->addHandler(
        CommandHandlerKind::Monitor, std::make_shared<FunctionHandler>([&](json&, CommMsg&) {
            std::thread worker([&] { self->sendOneResponse(CommMsg(std::string("pushed"))); });
            // The handler returns only after the push is done. If sendOneResponse waited for the
            // command lock, the worker and this handler would wait for each other and the test
            // would hang rather than fail.
            worker.join();
        }));
    ServiceManager manager(std::move(factory));
    self = &manager;
    // No setMode call is needed: a new manager already serves its observers.
    manager.registerObserver(&observer);
    manager.processCommand(CommMsg(std::string(R"({"Command":"GetCommonData"})")));
    EXPECT_EQ(observer.texts(), std::vector<std::string>{"pushed"});
}

// A handler may run another command on its own thread.
TEST(ServiceManagerConcurrencyTest, HandlerMayRunACommand) {
    RecordingObserver observer;
    ServiceManager* self = nullptr;
    auto factory = std::make_unique<CommandFactoryImpl>();
    factory->addHandler(CommandHandlerKind::Script, std::make_shared<FunctionHandler>([&](json&, CommMsg&) {
                            // Enters processCommand while the outer command still holds the lock,
                            // on the same thread. A lock that its owner could not take again would
                            // block here for good.
                            self->processCommand(CommMsg(std::string(R"({"Command":"Nope"})")));
                        }));
    ServiceManager manager(std::move(factory));
    self = &manager;
    manager.registerObserver(&observer);
    manager.processCommand(CommMsg(std::string(R"({"Command":"ExecuteScripts"})")));
    // The one reply is for the unknown inner command; the outer handler answers nothing.
    EXPECT_EQ(observer.texts().size(), 1U);
}

// Another thread's work runs as a command runs: never beside a command, at once when none runs,
// and on the command's own thread at once.
TEST(ServiceManagerConcurrencyTest, WorkRunsAsACommand) {
    // Handler and posted work share this counter, so an overlap between them is noticed by
    // whichever enters second.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto factory = std::make_unique<CommandFactoryImpl>();
    factory->addHandler(CommandHandlerKind::Monitor, std::make_shared<FunctionHandler>([&](json&, CommMsg&) {
                            if (inside.fetch_add(1) != 0) ++overlaps;
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                            inside.fetch_sub(1);
                        }));
    ServiceManager manager(std::move(factory));
    std::stop_source stopped;
    // Stopped before use, so the inner runAsCommand below receives a token that already asks it to
    // give up.
    stopped.request_stop();
    // A plain int is enough: it is changed only by work that the test's own thread posts, and the
    // commands thread does not touch it.
    int ran = 0;
    std::thread commands([&] {
        for (int i = 0; i < 100; ++i)
            manager.processCommand(CommMsg(std::string(R"({"Command":"GetCommonData"})")));
    });
    for (int i = 0; i < 100; ++i) {
        // The outer call passes an empty stop token, which can never ask for a stop, so it waits
        // for the lock as long as a command holds it and must return true.
        EXPECT_TRUE(manager.runAsCommand(
            [&] {
                if (inside.fetch_add(1) != 0) ++overlaps;
                // The lock is this thread's already: a stop request does not keep it back.
                EXPECT_TRUE(manager.runAsCommand([&] { ++ran; }, stopped.get_token()));
                inside.fetch_sub(1);
            },
            {}));
    }
    commands.join();
    // One for each pass of the loop: the nested work ran every time in spite of the stopped token.
    EXPECT_EQ(ran, 100);
    EXPECT_EQ(overlaps, 0);
}

// A command that stops a thread waiting for the command lock and then waits for that thread ends:
// the thread gives up without running its work.
TEST(ServiceManagerConcurrencyTest, AWaitForTheCommandLockEndsOnAStopRequest) {
    ServiceManager* self = nullptr;
    // These flags are atomic because the waiting thread can write them while the handler's thread
    // goes on.
    std::atomic<bool> ran{false};
    std::atomic<bool> gaveUp{false};
    auto factory = std::make_unique<CommandFactoryImpl>();
    factory->addHandler(CommandHandlerKind::Script, std::make_shared<FunctionHandler>([&](json&, CommMsg&) {
                            // std::jthread passes its own stop token to a callable that accepts
                            // one, so request_stop below reaches the wait inside runAsCommand.
                            std::jthread waiting([&](std::stop_token stop) {
                                gaveUp = !self->runAsCommand([&] { ran = true; }, std::move(stop));
                            });
                            // Gives the thread time to start waiting for the lock. The result does
                            // not hang on the timing: this handler holds the lock until after the
                            // join, so the work cannot run whichever comes first.
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            waiting.request_stop();
                            // If the wait ignored the stop request, this join would never return,
                            // as the thread would wait for a lock that is freed only when the
                            // handler ends.
                            waiting.join();
                        }));
    ServiceManager manager(std::move(factory));
    self = &manager;
    manager.processCommand(CommMsg(std::string(R"({"Command":"StopScripts"})")));
    EXPECT_TRUE(gaveUp);
    EXPECT_FALSE(ran);
    // Given back: the next one runs.
    EXPECT_TRUE(manager.runAsCommand([&] { ran = true; }, {}));
    EXPECT_TRUE(ran);
}

// The null table is refused in the constructor, so the mistake shows where the manager is made and
// not at its first command.
TEST(ServiceManagerSingletonTest, RefusesAMissingCommandTable) {
    EXPECT_THROW(ServiceManager(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
