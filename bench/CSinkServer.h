// Destination that swallows bytes: reads a count, then that many bytes,
// checks them against the pattern and answers one byte, ACK_GOOD or ACK_BAD.
#pragma once

#include "bench/CDestinationServer.h"

class CSinkServer : public CDestinationServer {
  public:
    static constexpr uint8_t ACK_GOOD = 'K';
    static constexpr uint8_t ACK_BAD = 'X';

    using CDestinationServer::CDestinationServer;
    // Stopped here, while Serve is still this class's.
    ~CSinkServer() override { Stop(); }

  protected:
    void Serve(CBenchSocket& socket, std::vector<uint8_t>& buffer) override;
};
