#include "app/ServiceManager.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "app/CommandResponse.h"
#include "app/constants/CommonMessages.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/jsondepth/JsonDepth.h"

namespace vorn {
namespace {

using nlohmann::json;

// Replies sent by this thread; a command that fails without having replied is still answered.
thread_local std::uint64_t tlRepliesSent = 0;

constexpr const char* kUnknownCommand = "unknwon command";

}  // namespace

std::atomic<ServiceManager*> ServiceManager::processInstance_{nullptr};

ServiceManager* ServiceManager::processInstance() {
    return processInstance_.load(std::memory_order_acquire);
}

void ServiceManager::setProcessInstance(ServiceManager* dispatcher) {
    processInstance_.store(dispatcher, std::memory_order_release);
}

ServiceManager::ServiceManager(std::unique_ptr<ICommandFactory> factory) : factory_(std::move(factory)) {
    if (!factory_) throw std::invalid_argument("command-factory is not available");
}

void ServiceManager::processCommand(CommMsg message) {
    executeCommandsNow(std::move(message));
}

void ServiceManager::executeCommandsNow(CommMsg message) {
    std::lock_guard commandLock(commandLock_);

    // The reply travels back in the request's message, so it keeps the request's connection.
    CommMsg reply = std::move(message);
    // One nested too deep for the handlers' copies and replies is refused before it is built, with
    // the bound it passes.
    if (jsonNestedDeeperThan(reply.data())) {
        sendErrorReply(reply, json(""), "",
                       std::string(CommonMessages::wrongFormatMessage) + ": " + jsonTooDeepReason());
        return;
    }
    // Parsed without exceptions: a text that is not JSON is an ordinary request to refuse.
    json request = json::parse(reply.data(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (request.is_discarded()) {
        // The request has no readable command: the reply names none rather than parsing again.
        sendErrorReply(reply, json(""), "", std::string(CommonMessages::wrongFormatMessage));
        return;
    }

    const auto member = request.is_object() ? request.find("Command") : request.end();
    if (member == request.end() || !member->is_string()) {
        const json command = member != request.end() ? *member : json("");
        sendErrorReply(reply, command, "", std::string(CommonMessages::wrongFormatMessage));
        return;
    }

    // A copy: the handler gets the request as a modifiable value and may change it.
    const json command = *member;
    const std::string& name = command.get_ref<const std::string&>();
    const auto handler = factory_->getCommandHandler(name);
    if (!handler) {
        sendErrorReply(reply, command, name, kUnknownCommand);
        return;
    }

    const auto repliesBefore = tlRepliesSent;
    std::string failure;
    try {
        handler->handleCommand(request, reply);
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // A handler that failed before answering would leave the client waiting for ever.
    if (tlRepliesSent == repliesBefore) sendErrorReply(reply, command, name, failure);
}

bool ServiceManager::runAsCommand(const std::function<void()>& work, std::stop_token stop) {
    if (!commandLock_.lock(std::move(stop))) return false;
    std::lock_guard commandLock(commandLock_, std::adopt_lock);
    work();
    return true;
}

bool ServiceManager::CommandLock::lock(std::stop_token stop) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return true;
    }
    if (!freed_.wait(lock, stop, [&] { return depth_ == 0; })) return false;
    owner_ = self;
    depth_ = 1;
    return true;
}

void ServiceManager::CommandLock::unlock() {
    std::lock_guard lock(mutex_);
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        // Every waiter looks: one woken for a lock it no longer waits for (stopped) takes nothing.
        freed_.notify_all();
    }
}

void ServiceManager::sendErrorReply(const CommMsg& request, const json& command,
                                    const std::string& commandName, const std::string& message) {
    CommMsg response(request.getClient(), 0, nullptr);
    response.setData(responseEnvelopeText(command, commandName, "error", message));
    sendOneResponse(std::move(response));
}

bool ServiceManager::sendOneResponse(CommMsg response) {
    ++tlRepliesSent;
    {
        std::lock_guard lock(deliveryMutex_);
        if (mode_ != kServerMode) {
            // Delivered under the lock, so an observer that has been unregistered gets nothing more.
            for (VornObserver* observer : observers_) observer->sendResultMsg(response);
            return true;
        }
    }
    // One message at a time reaches the connection, whole; the replies of the command thread and
    // the pushes of the engine's workers never interleave. The sender is read under the same lock,
    // so clearing it waits for a send in flight and no send touches a released connection.
    std::lock_guard sendLock(sendMutex_);
    if (!sender_) {
        return false;
    }
    return sender_(response.getClient(), response.data());
}

void ServiceManager::setMode(int mode) {
    std::lock_guard lock(deliveryMutex_);
    mode_ = mode;
}

int ServiceManager::getMode() const {
    std::lock_guard lock(deliveryMutex_);
    return mode_;
}

void ServiceManager::registerObserver(VornObserver* observer) {
    if (observer == nullptr) return;
    std::lock_guard lock(deliveryMutex_);
    observers_.insert(observer);
}

void ServiceManager::unregisterObserver(VornObserver* observer) {
    std::lock_guard lock(deliveryMutex_);
    observers_.erase(observer);
}

std::size_t ServiceManager::observerCount() const {
    std::lock_guard lock(deliveryMutex_);
    return observers_.size();
}

void ServiceManager::setClient(CommConnectionHandle connection) {
    std::lock_guard commandLock(commandLock_);
    factory_->setClient(connection);
}

void ServiceManager::setClientSender(ClientSender sender) {
    std::lock_guard lock(sendMutex_);
    sender_ = std::move(sender);
}

std::uint32_t ServiceManager::uninitialize() {
    return UnInitCPUUtility();
}

}  // namespace vorn
