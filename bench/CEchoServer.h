// Destination that sends back whatever it receives until the client closes.
#pragma once

#include "bench/CDestinationServer.h"

class CEchoServer : public CDestinationServer {
  public:
    using CDestinationServer::CDestinationServer;
    // Stopped here, while Serve is still this class's.
    ~CEchoServer() override { Stop(); }

  protected:
    void Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) override;
};
