// Destination for the connection rate: sends back the one byte it receives
// and closes first, as a server ends a request and its answer. The closing
// side keeps the connection's TIME_WAIT, so the connecting sides never run
// short of free ports however fast they connect.
#pragma once

#include "bench/CDestinationServer.h"

class CAnswerServer : public CDestinationServer {
  public:
    using CDestinationServer::CDestinationServer;
    // Stopped here, while Serve is still this class's.
    ~CAnswerServer() override { Stop(); }

  protected:
    void Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) override;
};
