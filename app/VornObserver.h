#pragma once

#include "app/CommMsg.h"

namespace vorn {

// Receives the responses of the dispatcher in observer mode.
class VornObserver {
  public:
    virtual ~VornObserver() = default;
    // Called on the thread that sends the response. The dispatcher holds its observer lock during
    // the call: an observer queues the message and must not register or unregister observers here.
    virtual void sendResultMsg(CommMsg message) = 0;
};

}  // namespace vorn
