// One accepted connection: the client's socket address as accept delivered
// it and the connected socket. The listener creates it and hands it on with
// its ownership: without event threads to the work request that carries it
// through the pool, freed with that request once a worker has served the
// client or when the queue closes with it still waiting; with event threads
// to the event connection that serves it, freed when that ends (or with the
// task that hands it over, should the thread have stopped). Freeing it
// closes the connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/Platform.h"
#include "socks/CSocksServerSettings.h"
#include "socks/rules/CAddressRuleList.h"
#include "socks/rules/CClientAddressCounter.h"
#include "socks/rules/CClientAddressSlot.h"
#include "socks/session/CSocksSession.h"
#include "socks/worker/CSocksSocket.h"
#include "threadpool/CThreadPoolPayload.h"

class CSocksClientConnection : public CThreadPoolPayload {
  public:
    // Room for an IPv6 socket address; an IPv4 one fills the first 16 bytes.
    static constexpr int ADDRESS_SIZE = 28;
    static_assert(sizeof(sockaddr_in6) == ADDRESS_SIZE);

    CSocksClientConnection() = default;

    const sockaddr* GetAddress() const { return reinterpret_cast<const sockaddr*>(m_Address); }
    // The client's address as every line about the client names it: a dotted
    // quad, or the eight groups of an IPv6 address, each as four upper-case
    // hexadecimal digits, joined by dots.
    std::string GetAddressText() const;
    // Keeps the connection's place among those of its client address until
    // the record is freed.
    void HoldSlot(CClientAddressSlot&& slot);
    // A connection from a PROXY protocol sender: its session reads the
    // header first, and its client is admitted against clients, which
    // outlives the record, once the header has named it.
    void AdmitAfterHeader(CClientAddressCounter& clients) { m_pClients = &clients; }
    bool ExpectsProxyHeader() const { return m_pClients != nullptr; }
    // As the listener admits a client it accepts, the place then held here;
    // nullptr, or the reason of the refusal.
    const char* AdmitNamedClient(const CAddressRuleList& allowed, const sockaddr* pClientAddress);

    // Taken just before the accept: what a client's durations count from.
    const std::chrono::steady_clock::time_point m_AcceptedAt = std::chrono::steady_clock::now();
    // Zero-filled, so the bytes past a shorter address stay zero.
    alignas(sockaddr_in6) BYTE m_Address[ADDRESS_SIZE] = {};
    CSocksSocket m_Socket;
    // The listening socket's port, which the client connected to.
    uint16_t m_nListeningPort = 0;
    // The settings it is served with, as they were when it was accepted: a
    // reload changes those of the connections accepted after it.
    std::shared_ptr<const CSocksServerSettings> m_pSettings;

  private:
    CClientAddressCounter* m_pClients = nullptr;
    // After the socket, so that the place is free again by the time the
    // client sees its connection closed.
    CClientAddressSlot m_Slot;
};
