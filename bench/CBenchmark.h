// The measurements. Each one returns its result and never throws for a
// failure of the proxy; the destinations must be running.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bench/CAttack.h"
#include "bench/CBenchOptions.h"
#include "bench/CBenchPlatform.h"
#include "bench/CConnector.h"
#include "bench/CDestinationPorts.h"
#include "bench/CHoldServer.h"
#include "bench/CResult.h"
#include "bench/CStreamLoad.h"

class CBenchmark {
  public:
    CBenchmark(const CBenchOptions& options, const CConnector& connector,
               const CDestinationPorts& ports, CHoldServer& hold);

    CResult Download();
    CResult Download(uint64_t nBytes);
    CResult Upload();
    // nConnections transfers at once in the direction, sharing the stream
    // bytes (each way, both ways at once).
    CResult Streams(CStreamLoad::EDirection direction, unsigned nConnections);
    // One connection sends while it reads the echo back.
    CResult Echo();
    // nClients loop: connect, negotiate, echo one byte, see the close.
    CResult Rate(unsigned nClients, const char* pszTest = "rate");
    // The same cycle started dPerSecond times a second, spread over nClients.
    CResult PacedRate(unsigned nClients, double dPerSecond);
    // The proxy's resident size idle and with the configured relays open.
    CResult Memory();
    // Datagrams of nSize bytes through one UDP associate and back.
    CResult Udp(size_t nSize);
    // nClients loop: a SOCKS 5 BIND, its peer's connection, one byte each
    // way, the close.
    CResult Bind(unsigned nClients);

    // The attack held while a probe connects every 100 ms for the attack
    // time: the probe's reply times and failures.
    CResult Attack(CAttack::EKind kind);

  private:
    // nClients threads repeat cycle (given a byte of their own) for
    // dSeconds; the result counts the cycles done as pszCounted, with their
    // rate and times.
    CResult Repeat(const char* pszTest, const char* pszCounted, unsigned nClients, double dSeconds,
                   const std::function<void(uint8_t)>& cycle) const;
    // One cycle of the connection rate.
    void AnswerOnce(uint8_t nByte) const;
    void BindOnce(uint8_t nByte) const;
    // Sends nByte on from and checks that it arrives at to.
    static void ExchangeByte(CBenchSocket& from, CBenchSocket& to, uint8_t nByte);
    bool ReadProxy(CProcessFigures& figures) const;
    // Adds the figures every throughput result has; the CPU is the proxy's
    // since before, when it could be read.
    void AddThroughput(CResult& result, uint64_t nBytes, double dSeconds,
                       const CProcessFigures* pBefore) const;

    const CBenchOptions& m_Options;
    const CConnector& m_Connector;
    CDestinationPorts m_Ports;
    CHoldServer& m_Hold;
};
