#pragma once

namespace vorn {

// A transport between a client and the command dispatcher.
class IComLib {
  public:
    virtual ~IComLib() = default;
    // Serves the transport until it ends.
    virtual void messageReceiver() = 0;
};

}  // namespace vorn
