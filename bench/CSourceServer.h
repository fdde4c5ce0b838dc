// Destination that streams bytes: reads a count, sends that many bytes of
// the pattern, then waits for the client to close.
#pragma once

#include "bench/CDestinationServer.h"

class CSourceServer : public CDestinationServer {
  public:
    using CDestinationServer::CDestinationServer;
    // Stopped here, while Serve is still this class's.
    ~CSourceServer() override { Stop(); }

  protected:
    void Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) override;
};
