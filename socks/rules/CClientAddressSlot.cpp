/*
 * Ties one counted place to the lifetime of an object: a non-null counter pointer marks ownership,
 * moves with the slot and is cleared on release, so a place is given back once.
 */
#include "socks/rules/CClientAddressSlot.h"

#include <utility>

#include "socks/rules/CClientAddressCounter.h"

CClientAddressSlot::CClientAddressSlot(CClientAddressCounter& counter, const CIPAddress& address)
    : m_pCounter(&counter), m_Address(address) {}

CClientAddressSlot::~CClientAddressSlot() {
    Release();
}

CClientAddressSlot::CClientAddressSlot(CClientAddressSlot&& other) noexcept
    : m_pCounter(std::exchange(other.m_pCounter, nullptr)), m_Address(other.m_Address) {}

CClientAddressSlot& CClientAddressSlot::operator=(CClientAddressSlot&& other) noexcept {
    if (this != &other) {
        // The place held so far goes back first; overwritten, it would stay counted.
        Release();
        m_pCounter = std::exchange(other.m_pCounter, nullptr);
        m_Address = other.m_Address;
    }
    return *this;
}

void CClientAddressSlot::Release() {
    if (m_pCounter != nullptr) {
        m_pCounter->Give(m_Address);
        m_pCounter = nullptr;
    }
}
