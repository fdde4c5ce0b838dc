// One connection's place in a CClientAddressCounter: taken by the listener
// when it accepts, held by the connection's record and given back when the
// record is freed, on whichever thread that is. An empty slot holds nothing.
#pragma once

#include "socks/protocol/CIPAddress.h"

class CClientAddressCounter;

class CClientAddressSlot {
  public:
    CClientAddressSlot() = default;
    CClientAddressSlot(CClientAddressCounter& counter, const CIPAddress& address);
    ~CClientAddressSlot();
    CClientAddressSlot(CClientAddressSlot&& other) noexcept;
    CClientAddressSlot& operator=(CClientAddressSlot&& other) noexcept;
    CClientAddressSlot(const CClientAddressSlot&) = delete;
    CClientAddressSlot& operator=(const CClientAddressSlot&) = delete;

  private:
    void Release();

    CClientAddressCounter* m_pCounter = nullptr;
    CIPAddress m_Address;
};
