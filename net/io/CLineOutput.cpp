#include "net/io/CLineOutput.h"

#include <cstdarg>

#include <utility>

#include "net/io/CSystemError.h"
#include "net/io/FormatText.h"
#include "net/sync/CSingleLock.h"

CLineOutput::CLineOutput(EStream eStream)
    : m_nStream(eStream == EStream::StandardError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE) {}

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

// A write to the stream is whole without a lock of ours (a pipe takes up to
// 4096 bytes whole, a terminal or file one write at a time). A file's appends
// are serialised here: not every system lands concurrent appends whole.
void CLineOutput::WriteLine(std::string_view sLine) {
    std::string sText;
    sText.reserve(sLine.size() + sizeof(LINE_END));
    sText.append(sLine).append(LINE_END);
    // The path is set before any line is written; the handle changes under
    // the lock when a reload reopens the file, so it is read only there.
    if (m_sFilePath.empty()) {
        if (!Append(GetStdHandle(m_nStream), sText)) {
            CountLost();
        }
        return;
    }
    CSingleLock lock(&m_FileLock, TRUE);
    WriteToFile(sText);
}

void CLineOutput::WriteToFile(const std::string& sText) {
    if (m_ullLostLines != 0) {
        if (!Append(m_hFile, FormatText("%llu lines could not be written to this file",
                                        static_cast<unsigned long long>(m_ullLostLines)) +
                                 LINE_END)) {
            LoseLine();
            return;
        }
        m_ullLostLines = 0;
    }
    if (!Append(m_hFile, sText)) {
        LoseLine();
    }
}

bool CLineOutput::Append(HANDLE hFile, const std::string& sText) {
    DWORD dwWritten = 0;
    return WriteFile(hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten, nullptr) &&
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
        FormatText("Failed to write to the log file %s, Error:%u (%s); lines are being lost%s",
                   m_sFilePath.c_str(), static_cast<unsigned>(dwError),
                   CSystemError::Describe(dwError).c_str(), LINE_END);
    Append(GetStdHandle(STD_ERROR_HANDLE), sNotice);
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
