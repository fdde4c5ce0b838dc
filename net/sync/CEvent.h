// An owned event object, in the framework's style: created at construction,
// closed at destruction.
#pragma once

#include "net/Platform.h"

class CEvent {
  public:
    explicit CEvent(BOOL bInitiallyOwn = FALSE, BOOL bManualReset = FALSE,
                    const char* lpszName = nullptr, LPSECURITY_ATTRIBUTES lpsaAttribute = nullptr)
        : m_hObject(CreateEventA(lpsaAttribute, bManualReset, bInitiallyOwn, lpszName)) {}
    ~CEvent() { CloseHandle(m_hObject); }
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    BOOL SetEvent() { return ::SetEvent(m_hObject); }
    BOOL ResetEvent() { return ::ResetEvent(m_hObject); }
    operator HANDLE() const { return m_hObject; }

    HANDLE m_hObject;
};
