// The one thread that may use an object, checked where it is used: the first
// thread to claim it owns it, and a call from any other thread ends the
// process with a line that names the call. Before a claim any thread may
// set the object up. Checked in debug and sanitizer builds
// (VARNEL_CHECK_OWNERS); the others compile the checks out and keep no state.
#pragma once

#ifdef VARNEL_CHECK_OWNERS
#include <atomic>
#include <thread>
#endif

class COwningThread {
  public:
#ifndef VARNEL_CHECK_OWNERS
    void Claim(const char*) {}
    void Check(const char*) const {}
#else
    // The calling thread owns the object from now on; a claim from another
    // thread than the owner fails as Check does.
    void Claim(const char* pszCall);
    // Fails unless no thread has claimed it yet or the caller is the owner.
    void Check(const char* pszCall) const;

  private:
    [[noreturn]] static void Fail(const char* pszCall);

    std::atomic<std::thread::id> m_Owner{};
#endif
};
