// What a work request carries to the worker that takes it. The request owns
// its payload: whatever is never served, still queued when the queue closes
// or not queued at all is freed with its request, and a derived class's
// destructor releases what the payload holds.
#pragma once

class CThreadPoolPayload {
  public:
    CThreadPoolPayload() = default;
    virtual ~CThreadPoolPayload();
    CThreadPoolPayload(const CThreadPoolPayload&) = delete;
    CThreadPoolPayload& operator=(const CThreadPoolPayload&) = delete;
};
