#include "server/CMetricsRequest.h"

#include <algorithm>

#include "socks/metrics/CMetricsPage.h"

namespace {

constexpr std::string_view kPath = "/metrics";

bool IsTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view sText) {
    if (sText.empty()) {
        return false;
    }
    for (const char c : sText) {
        if (!IsTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// A target in origin form: a path from the root, no spaces or controls.
bool IsOriginTarget(std::string_view sTarget) {
    if (sTarget.empty() || sTarget.front() != '/') {
        return false;
    }
    for (const char c : sTarget) {
        const auto nByte = static_cast<unsigned char>(c);
        if (nByte <= 0x20 || nByte >= 0x7F) {
            return false;
        }
    }
    return true;
}

std::string Status(const char* pszStatus, const char* pszExtra, const std::string& sType,
                   const std::string& sBody) {
    return std::string("HTTP/1.1 ") + pszStatus + "\r\nContent-Type: " + sType +
           "\r\nContent-Length: " + std::to_string(sBody.size()) + "\r\n" + pszExtra +
           "Connection: close\r\n\r\n" + sBody;
}

}  // namespace

CMetricsRequest::EVerdict CMetricsRequest::Add(std::string_view sBytes) {
    const size_t nRoom = MAX_HEAD + 1 - std::min(m_sHead.size(), MAX_HEAD + 1);
    m_sHead.append(sBytes.substr(0, nRoom));
    const size_t nLineEnd = m_sHead.find('\n');
    if (nLineEnd == std::string::npos) {
        return m_sHead.size() > MAX_HEAD ? EVerdict::Malformed : EVerdict::Incomplete;
    }
    std::string_view sLine(m_sHead.data(), nLineEnd);
    if (!sLine.empty() && sLine.back() == '\r') {
        sLine.remove_suffix(1);
    }
    // A request line that does not parse is answered at once.
    const EVerdict eVerdict = Judge(sLine);
    if (eVerdict == EVerdict::Malformed) {
        return eVerdict;
    }
    // The head ends at an empty line; bare line feeds are taken too.
    const bool bEnded =
        m_sHead.find("\r\n\r\n") != std::string::npos || m_sHead.find("\n\n") != std::string::npos;
    if (!bEnded) {
        return m_sHead.size() > MAX_HEAD ? EVerdict::Malformed : EVerdict::Incomplete;
    }
    return eVerdict;
}

// METHOD SP target SP HTTP/1.x
CMetricsRequest::EVerdict CMetricsRequest::Judge(std::string_view sRequestLine) {
    const size_t nFirst = sRequestLine.find(' ');
    const size_t nSecond =
        nFirst == std::string_view::npos ? nFirst : sRequestLine.find(' ', nFirst + 1);
    if (nSecond == std::string_view::npos) {
        return EVerdict::Malformed;
    }
    const std::string_view sMethod = sRequestLine.substr(0, nFirst);
    const std::string_view sTarget = sRequestLine.substr(nFirst + 1, nSecond - nFirst - 1);
    const std::string_view sVersion = sRequestLine.substr(nSecond + 1);
    if (!IsToken(sMethod) || !IsOriginTarget(sTarget) ||
        (sVersion != "HTTP/1.1" && sVersion != "HTTP/1.0")) {
        return EVerdict::Malformed;
    }
    const std::string_view sPath = sTarget.substr(0, sTarget.find('?'));
    if (sPath != kPath) {
        return EVerdict::NotFound;
    }
    return sMethod == "GET" ? EVerdict::Metrics : EVerdict::MethodNotAllowed;
}

std::string CMetricsRequest::Response(EVerdict eVerdict, const std::string& sPage) {
    const std::string sText = "text/plain; charset=utf-8";
    switch (eVerdict) {
        case EVerdict::Metrics:
            return Status("200 OK", "", CMetricsPage::CONTENT_TYPE, sPage);
        case EVerdict::NotFound:
            return Status("404 Not Found", "", sText, "Only /metrics is served here.\n");
        case EVerdict::MethodNotAllowed:
            return Status("405 Method Not Allowed", "Allow: GET\r\n", sText,
                          "Only GET is served here.\n");
        case EVerdict::Incomplete:
        case EVerdict::Malformed:
            break;
    }
    return Status("400 Bad Request", "", sText, "Malformed request.\n");
}
