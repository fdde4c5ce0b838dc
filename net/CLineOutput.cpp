#include "net/CLineOutput.h"

#include <cstdarg>

#include "net/CSingleLock.h"
#include "net/FormatText.h"

CLineOutput::CLineOutput(EStream eStream)
    : m_pStream(eStream == EStream::StandardError ? stderr : stdout) {}

CLineOutput::~CLineOutput() {
    CloseFile();
}

// Appending only: every write lands at the end in one piece, also beside
// another process that appends to the same file. Others may read, rename or
// remove it meanwhile (to rotate it, say).
bool CLineOutput::OpenFile(const std::string& sPath) {
    const HANDLE hFile = CreateFileA(sPath.c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseFile();
    m_hFile = hFile;
    m_sFilePath = sPath;
    return true;
}

void CLineOutput::CloseFile() {
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

// A line that cannot be written (a full disk, say) is lost: there is no
// other place to report it.
// The stream's own lock keeps each line whole. A file's appends are
// serialised here: not every system lands concurrent appends whole.
void CLineOutput::WriteLine(std::string_view sLine) {
    std::string sText(sLine);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        sText += '\n';
        const bool bWritten = std::fwrite(sText.data(), 1, sText.size(), m_pStream) == sText.size();
        if (std::fflush(m_pStream) != 0 || !bWritten) {
            CountLost();
        }
        return;
    }
    sText += LINE_END;
    CSingleLock lock(&m_FileLock, TRUE);
    DWORD dwWritten = 0;
    if (!WriteFile(m_hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten, nullptr) ||
        dwWritten != sText.size()) {
        CountLost();
    }
}

void CLineOutput::CountLost() {
    m_nLostLines.fetch_add(1, std::memory_order_relaxed);
}

void CLineOutput::PrintLine(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const std::string sLine = FormatArguments(pszFormat, args);
    va_end(args);
    WriteLine(sLine);
}
