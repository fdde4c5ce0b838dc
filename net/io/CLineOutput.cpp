#include "net/io/CLineOutput.h"

#include <cstdarg>

#include <utility>

#include "net/io/CSystemError.h"
#include "net/io/FormatText.h"
#include "net/sync/CSingleLock.h"

CLineOutput::CLineOutput(EStream eStream)
    : m_pStream(eStream == EStream::StandardError ? stderr : stdout) {}

CLineOutput::~CLineOutput() {
    CloseFile();
}

// Appending only: every write lands at the end in one piece, also beside
// another process that appends to the same file. Others may read, rename or
// remove it meanwhile (to rotate it, say).
HANDLE CLineOutput::OpenAppending(const std::string& sPath) {
    return CreateFileA(sPath.c_str(), FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool CLineOutput::OpenFile(const std::string& sPath) {
    const HANDLE hFile = OpenAppending(sPath);
    if (hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseFile();
    m_hFile = hFile;
    m_sFilePath = sPath;
    return true;
}

bool CLineOutput::ReopenFile() {
    if (m_sFilePath.empty()) {
        return true;
    }
    HANDLE hFile = OpenAppending(m_sFilePath);
    if (hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    {
        CSingleLock lock(&m_FileLock, TRUE);
        std::swap(m_hFile, hFile);
    }
    CloseHandle(hFile);
    return true;
}

void CLineOutput::CloseFile() {
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

// The stream's own lock keeps each line whole. A file's appends are
// serialised here: not every system lands concurrent appends whole.
void CLineOutput::WriteLine(std::string_view sLine) {
    std::string sText(sLine);
    // The path is set before any line is written; the handle changes under
    // the lock when a reload reopens the file, so it is read only there.
    if (m_sFilePath.empty()) {
        sText += '\n';
        const bool bWritten = std::fwrite(sText.data(), 1, sText.size(), m_pStream) == sText.size();
        if (std::fflush(m_pStream) != 0 || !bWritten) {
            CountLost();
        }
        return;
    }
    sText += LINE_END;
    CSingleLock lock(&m_FileLock, TRUE);
    WriteToFile(sText);
}

void CLineOutput::WriteToFile(const std::string& sText) {
    if (m_ullLostLines != 0) {
        if (!Append(FormatText("%llu lines could not be written to this file",
                               static_cast<unsigned long long>(m_ullLostLines)) +
                    LINE_END)) {
            LoseLine();
            return;
        }
        m_ullLostLines = 0;
    }
    if (!Append(sText)) {
        LoseLine();
    }
}

bool CLineOutput::Append(const std::string& sText) {
    DWORD dwWritten = 0;
    return WriteFile(m_hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten,
                     nullptr) &&
           dwWritten == sText.size();
}

// Standard error is the one place left to say so; the notice is one write.
void CLineOutput::LoseLine() {
    const DWORD dwError = GetLastError();
    CountLost();
    ++m_ullLostLines;
    const ULONGLONG ullNow = GetTickCount64();
    if (!m_LossNotices.IsDue(ullNow)) {
        return;
    }
    m_LossNotices.Happened(ullNow);
    const std::string sNotice =
        FormatText("Failed to write to the log file %s, Error:%u (%s); lines are being lost\n",
                   m_sFilePath.c_str(), static_cast<unsigned>(dwError),
                   CSystemError::Describe(dwError).c_str());
    std::fwrite(sNotice.data(), 1, sNotice.size(), stderr);
    std::fflush(stderr);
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
