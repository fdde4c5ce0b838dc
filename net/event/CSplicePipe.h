// Moves bytes from one socket to another through a kernel pipe, so that the
// data is never copied to user space. One Fill takes at most one piece from
// the source; Drain hands what the pipe holds to the destination. Where the
// system has no such pipe, none is ever valid and the relay copies.
#pragma once

#include "net/Platform.h"

class CSplicePipe {
  public:
    // The pipe holds at least nCapacity bytes, so a whole piece always fits.
    explicit CSplicePipe(int nCapacity);
    ~CSplicePipe();
    CSplicePipe(const CSplicePipe&) = delete;
    CSplicePipe& operator=(const CSplicePipe&) = delete;
    bool IsValid() const { return m_nWriteEnd >= 0; }

    static constexpr int WOULD_BLOCK = -1;

    // Moves up to nMax bytes from s into the pipe: the count, 0 at the end of
    // the stream, or WOULD_BLOCK when nothing is waiting. Throws
    // CWSocketException on a failure of the socket.
    int Fill(SOCKET s, int nMax);
    // Moves what the pipe holds to s without blocking, a part at a time;
    // returns the bytes still held, which is 0 unless s would block. Throws
    // CWSocketException on a failure of the socket.
    int Drain(SOCKET s);
    int Pending() const { return m_nPending; }

  private:
    int m_nReadEnd = -1;
    int m_nWriteEnd = -1;
    int m_nPending = 0;
};
