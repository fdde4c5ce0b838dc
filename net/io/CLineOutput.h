// The one way out of the program's lines: the process's standard output or
// error, or a file that they are appended to. Each line is written whole,
// with its end, by one system call that nothing buffers, so that lines of
// several threads interleave only whole and a reader sees each as soon as it
// is written; the stream takes no lock of ours, a write is whole on its own.
//
// The owner's thread sets the output up before any other thread writes;
// then any thread may write lines, and reopen the file.
//
// A line that the file does not take (a full disk, an I/O error) is counted
// and said on standard error, at most once a minute; the next line the file
// takes is preceded by one that says how many were lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/Platform.h"
#include "net/sync/CCriticalSection.h"
#include "net/sync/CRateLimit.h"

class CLineOutput {
  public:
    enum class EStream { StandardOutput, StandardError };

    explicit CLineOutput(EStream eStream = EStream::StandardOutput);
    ~CLineOutput();
    CLineOutput(const CLineOutput&) = delete;
    CLineOutput& operator=(const CLineOutput&) = delete;

    // From now on the lines are appended to the file at sPath, created when
    // missing; a relative path is taken from the working directory. A file
    // opened before is closed. False, with the system's error as the last
    // error, when it cannot be opened; the lines then go where they went.
    bool OpenFile(const std::string& sPath);
    // Opens the file at the same path again for the lines from now on, so
    // that one moved away (by a log rotation) is left behind; true at once
    // without a file. False, with the system's error as the last error, when
    // it cannot be opened; the lines then go on to the file open before.
    bool ReopenFile();
    // The path of the file the lines go to, as given; empty for the stream.
    const std::string& GetFilePath() const { return m_sFilePath; }

    // sLine without its end, which is the system's LINE_END on the stream and
    // in the file alike.
    void WriteLine(std::string_view sLine);
    // A line formatted printf-style.
    void PrintLine(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    // The lines that could not be written, from any thread.
    uint64_t LostLines() const { return m_nLostLines.load(std::memory_order_relaxed); }

  private:
    static constexpr DWORD LOSS_NOTICE_INTERVAL_MS = 60000;

    static HANDLE OpenAppending(const std::string& sPath);
    static bool Append(HANDLE hFile, const std::string& sText);
    void CloseFile();
    // With m_FileLock held.
    void WriteToFile(const std::string& sText);
    void LoseLine();
    void CountLost();

    // Asked for at each line: a test may swap the standard handles.
    const DWORD m_nStream;
    CCriticalSection m_FileLock;  // one write to the file at a time, and the swap of a reopen
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    std::string m_sFilePath;
    std::atomic<uint64_t> m_nLostLines{0};
    // Those the file has not been told of yet, guarded by m_FileLock.
    ULONGLONG m_ullLostLines = 0;
    CRateLimit m_LossNotices{LOSS_NOTICE_INTERVAL_MS};
};
