// An in-process device that records every request the library sends and answers it from a
// function of the test, or passes it on to the opened device.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/PlexaIoctl.h"
#include "platform/win/WinTypes.h"
#include "sdk/plexa/PlexaDevice.h"

namespace plexa::test {

struct Request {
  uint32_t code = 0;
  uint32_t inLength = 0;
  uint32_t outLength = 0;
  std::vector<uint8_t> input;

  template <class Record>
  Record as() const {
    Record record{};
    std::memcpy(&record, input.data(), std::min(sizeof(Record), input.size()));
    return record;
  }
  // The data bytes behind a variable-length record's header.
  template <class Header>
  std::vector<uint8_t> dataAfter() const {
    return input.size() > sizeof(Header) ? std::vector<uint8_t>(input.begin() + sizeof(Header), input.end())
                                         : std::vector<uint8_t>{};
  }
};

class RecordingDevice final : public DeviceIo {
 public:
  // Fills the answer (the request's bytes, grown to the output length) and says whether the
  // driver completed the request.
  using Answer = std::function<bool(const Request& request, std::vector<uint8_t>& answer)>;

  // By default every request completes and answers its own bytes.
  RecordingDevice() : answer_([](const Request&, std::vector<uint8_t>&) { return true; }) {}
  explicit RecordingDevice(Answer answer) : answer_(std::move(answer)) {}
  // Records, then passes every request on to `next`.
  explicit RecordingDevice(DeviceIo& next) : next_(&next) {}

  bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
               uint32_t* bytesReturned) override {
    Request request;
    request.code = code;
    request.inLength = inLength;
    request.outLength = outLength;
    if (in != nullptr) request.input.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLength);
    {
      std::lock_guard<std::mutex> lock(requestsLock_);
      requests_.push_back(request);
    }
    if (next_ != nullptr) return next_->control(code, in, inLength, out, outLength, bytesReturned);
    std::vector<uint8_t> answer = request.input;
    answer.resize(std::max<size_t>(answer.size(), outLength), 0);
    if (!answer_(request, answer)) {
      if (bytesReturned != nullptr) *bytesReturned = 0;
      vorn::win::SetLastError(vorn::win::ERROR_INVALID_PARAMETER);
      return false;
    }
    if (out != nullptr && outLength > 0) std::memcpy(out, answer.data(), outLength);
    if (bytesReturned != nullptr) *bytesReturned = outLength;
    return true;
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(requestsLock_);
    return requests_;
  }
  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> result;
    for (const Request& r : requests()) result.push_back(r.code);
    return result;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(requestsLock_);
    requests_.clear();
  }

 private:
  Answer answer_;
  DeviceIo* next_ = nullptr;
  // The requests seen so far; requests may come from several threads.
  mutable std::mutex requestsLock_;
  std::vector<Request> requests_;
};

// Puts a device in place of the opened one for the life of the scope.
class DeviceScope {
 public:
  explicit DeviceScope(DeviceIo& device) : previous_(exchangeDevice(&device)) {}
  ~DeviceScope() { exchangeDevice(previous_); }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

 private:
  DeviceIo* previous_;
};

}  // namespace plexa::test
