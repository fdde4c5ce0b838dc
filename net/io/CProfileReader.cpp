#include "net/io/CProfileReader.h"

#include <cctype>
#include <cstdint>

#include "net/io/CTextFile.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view sText) {
    const size_t nFirst = sText.find_first_not_of(kBlanks);
    if (nFirst == std::string_view::npos) {
        return {};
    }
    const size_t nLast = sText.find_last_not_of(kBlanks);
    return sText.substr(nFirst, nLast - nFirst + 1);
}

std::string Lower(std::string_view sText) {
    std::string sLower(sText);
    for (char& c : sLower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return sLower;
}

}  // namespace

bool CProfileReader::Load(const std::string& sPath) {
    m_sPath = sPath;
    m_Values.clear();
    std::string sText;
    if (!CTextFile::Read(sPath, sText)) {
        return false;
    }
    Parse(sText);
    return true;
}

bool CProfileReader::IsMissingFile(DWORD dwError) {
    return CTextFile::IsMissingFile(dwError);
}

void CProfileReader::Parse(std::string_view sText) {
    if (sText.starts_with(kUtf8Mark)) {
        sText.remove_prefix(kUtf8Mark.size());
    }
    std::string sSection;
    while (!sText.empty()) {
        const size_t nEnd = sText.find('\n');
        ParseLine(sText.substr(0, nEnd), sSection);
        sText.remove_prefix(nEnd == std::string_view::npos ? sText.size() : nEnd + 1);
    }
}

void CProfileReader::ParseLine(std::string_view sLine, std::string& sSection) {
    sLine = Trim(sLine);
    if (sLine.empty() || sLine.front() == ';' || sLine.front() == '#') {
        return;
    }
    if (sLine.front() == '[') {
        const size_t nClose = sLine.find(']');
        if (nClose != std::string_view::npos) {
            sSection = Trim(sLine.substr(1, nClose - 1));
        }
        return;
    }
    const size_t nEquals = sLine.find('=');
    if (nEquals == std::string_view::npos) {
        return;
    }
    const std::string_view sKey = Trim(sLine.substr(0, nEquals));
    if (sKey.empty()) {
        return;
    }
    m_Values.try_emplace(KeyOf(sSection, sKey), Trim(sLine.substr(nEquals + 1)));
}

bool CProfileReader::GetProfileInt(std::string_view sSection, std::string_view sKey, int nDefault,
                                   UINT& nValue) const {
    const auto it = m_Values.find(KeyOf(sSection, sKey));
    if (it == m_Values.end()) {
        nValue = static_cast<UINT>(nDefault);
        return true;
    }
    return ParseInt(it->second, nValue);
}

std::string CProfileReader::GetProfileString(std::string_view sSection, std::string_view sKey,
                                             std::string_view sDefault) const {
    const auto it = m_Values.find(KeyOf(sSection, sKey));
    return it == m_Values.end() ? std::string(sDefault) : it->second;
}

std::string CProfileReader::KeyOf(std::string_view sSection, std::string_view sKey) {
    return Lower(sSection) + '\n' + Lower(sKey);
}

bool CProfileReader::ParseInt(std::string_view sText, UINT& nValue) {
    bool bNegative = false;
    if (!sText.empty() && (sText.front() == '+' || sText.front() == '-')) {
        bNegative = sText.front() == '-';
        sText.remove_prefix(1);
    }
    if (sText.empty()) {
        return false;
    }
    constexpr uint64_t nMaxPositive = UINT32_MAX;
    constexpr uint64_t nMaxNegative = uint64_t{1} << 31;
    const uint64_t nLimit = bNegative ? nMaxNegative : nMaxPositive;
    uint64_t nMagnitude = 0;
    for (const char c : sText) {
        if (c < '0' || c > '9') {
            return false;
        }
        nMagnitude = nMagnitude * 10 + static_cast<uint64_t>(c - '0');
        if (nMagnitude > nLimit) {
            return false;
        }
    }
    const uint64_t nBits = bNegative ? (uint64_t{0} - nMagnitude) : nMagnitude;
    nValue = static_cast<UINT>(nBits & UINT32_MAX);
    return true;
}
