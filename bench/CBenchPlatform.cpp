#include "bench/CBenchPlatform.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/socket/CWSocketException.h"

namespace {

// The part of a process's stat line that the walk needs: its parent, and user plus system CPU
// time.
struct CStatLine {
    int m_nParent = 0;
    double m_dCpuSeconds = 0;
};

bool ReadStat(int nPid, CStatLine& line) {
    std::ifstream file("/proc/" + std::to_string(nPid) + "/stat");
    std::string sText;
    if (!std::getline(file, sText)) {
        return false;
    }
    // The command name may hold blanks and parentheses; the fields after it do not.
    const size_t nEnd = sText.rfind(')');
    if (nEnd == std::string::npos) {
        return false;
    }
    // Skips the parenthesis and the blank after it, so values[0] is field 3 of the line and field
    // n is values[n - 3]. That puts utime (14) at index 11 and stime (15) at index 12, hence the
    // 13 values required below.
    std::istringstream fields(sText.substr(nEnd + 2));
    std::vector<std::string> values;
    for (std::string sField; fields >> sField;) {
        values.push_back(sField);
    }
    // state ppid ... utime (14th field of the line) stime (15th).
    if (values.size() < 13) {
        return false;
    }
    line.m_nParent = std::atoi(values[1].c_str());
    // The times are in clock ticks: with 100 ticks a second, 250 user and 50 system ticks make 3
    // seconds.
    const double dTicks = static_cast<double>(sysconf(_SC_CLK_TCK));
    line.m_dCpuSeconds =
        (std::strtod(values[11].c_str(), nullptr) + std::strtod(values[12].c_str(), nullptr)) /
        dTicks;
    return true;
}

// The number after the key of the first line that starts with it.
uint64_t ReadNumber(const std::string& sPath, const char* pszKey) {
    std::ifstream file(sPath);
    const size_t nKeyLength = std::strlen(pszKey);
    for (std::string sLine; std::getline(file, sLine);) {
        if (sLine.compare(0, nKeyLength, pszKey) == 0) {
            return std::strtoull(sLine.c_str() + nKeyLength, nullptr, 10);
        }
    }
    return 0;
}

std::map<int, std::vector<int>> ReadChildren() {
    std::map<int, std::vector<int>> children;
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return children;
    }
    while (const dirent* pEntry = readdir(pDir)) {
        // atoi gives 0 for entries that are not process numbers, and the test below drops them.
        const int nPid = std::atoi(pEntry->d_name);
        CStatLine line;
        if (nPid > 0 && ReadStat(nPid, line)) {
            children[line.m_nParent].push_back(nPid);
        }
    }
    closedir(pDir);
    return children;
}

unsigned CountDescriptors(const std::string& sPath) {
    DIR* pDir = opendir(sPath.c_str());
    if (pDir == nullptr) {
        return 0;
    }
    unsigned nCount = 0;
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') {
            ++nCount;
        }
    }
    closedir(pDir);
    return nCount;
}

}  // namespace

unsigned CBenchPlatform::GetDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<unsigned>(limit.rlim_cur);
}

unsigned CBenchPlatform::GetDescriptorLimit(int nPid) {
    // "Max open files  SOFT  HARD  files"
    std::ifstream file("/proc/" + std::to_string(nPid) + "/limits");
    const std::string sKey = "Max open files";
    for (std::string sLine; std::getline(file, sLine);) {
        if (sLine.compare(0, sKey.size(), sKey) == 0) {
            return static_cast<unsigned>(std::strtoul(sLine.c_str() + sKey.size(), nullptr, 10));
        }
    }
    return 0;
}

void CBenchPlatform::RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // The result is ignored: if the call fails, the old limit simply stays in force.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void CBenchPlatform::SetStallTimeout(SOCKET hSocket, unsigned nSeconds) {
    // The kernel takes a zero time-out as no limit at all, so nSeconds must be above 0.
    const timeval timeout{static_cast<time_t>(nSeconds), 0};
    if (setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        ThrowSocketError(0);
    }
}

unsigned CBenchPlatform::GetLocalPort(SOCKET hSocket) {
    // Large enough for either address family; the family found in it decides which layout the port
    // is read from.
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        ThrowSocketError(0);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

void CBenchPlatform::Shutdown(SOCKET hSocket) {
    shutdown(hSocket, SHUT_RDWR);
}

bool CBenchPlatform::WaitReadable(SOCKET hSocket, unsigned nMilliseconds) {
    pollfd entry{hSocket, POLLIN, 0};
    // poll also reports a hang-up or a socket error, and a receive would not block then either.
    return poll(&entry, 1, static_cast<int>(nMilliseconds)) > 0;
}

bool CBenchPlatform::ReadProcessTree(int nPid, CProcessFigures& figures) {
    figures = CProcessFigures{};
    const std::map<int, std::vector<int>> children = ReadChildren();
    std::vector<int> pending{nPid};
    while (!pending.empty()) {
        const int nNext = pending.back();
        pending.pop_back();
        CStatLine line;
        if (!ReadStat(nNext, line)) {
            continue;
        }
        const std::string sBase = "/proc/" + std::to_string(nNext);
        figures.m_nRssKib += ReadNumber(sBase + "/status", "VmRSS:");
        figures.m_nPssKib += ReadNumber(sBase + "/smaps_rollup", "Pss:");
        figures.m_nThreads += static_cast<unsigned>(ReadNumber(sBase + "/status", "Threads:"));
        figures.m_nDescriptors += CountDescriptors(sBase + "/fd");
        figures.m_dCpuSeconds += line.m_dCpuSeconds;
        ++figures.m_nProcesses;
        const auto found = children.find(nNext);
        if (found != children.end()) {
            pending.insert(pending.end(), found->second.begin(), found->second.end());
        }
    }
    return figures.m_nProcesses > 0;
}
