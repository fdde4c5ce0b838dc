// The error sink: whoever meets a failure it cannot handle reports it here as
// one message, and the sink decides where the line goes. A SOCKS client's
// connection lines take the same way out.
#pragma once

#include <string>

class IVarnelError {
  public:
    virtual void OnError(const std::string& sMessage) = 0;

  protected:
    ~IVarnelError() = default;
};
