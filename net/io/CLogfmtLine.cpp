#include "net/io/CLogfmtLine.h"

#include "net/io/FormatText.h"

CLogfmtLine& CLogfmtLine::Add(std::string_view sKey, std::string_view sValue) {
    m_sLine += ' ';
    m_sLine += sKey;
    m_sLine += '=';
    m_sLine += Value(sValue);
    return *this;
}

CLogfmtLine& CLogfmtLine::Add(std::string_view sKey, uint64_t nValue) {
    return Add(sKey, std::to_string(nValue));
}

bool CLogfmtLine::NeedsQuotes(std::string_view sValue) {
    if (sValue.empty()) {
        return true;
    }
    for (const char c : sValue) {
        const auto nByte = static_cast<unsigned char>(c);
        if (nByte <= 0x20 || nByte >= 0x7F || c == '"' || c == '=' || c == '\\') {
            return true;
        }
    }
    return false;
}

std::string CLogfmtLine::Value(std::string_view sValue) {
    if (!NeedsQuotes(sValue)) {
        return std::string(sValue);
    }
    std::string sQuoted = "\"";
    for (const char c : sValue) {
        const auto nByte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                sQuoted += "\\\"";
                break;
            case '\\':
                sQuoted += "\\\\";
                break;
            case '\n':
                sQuoted += "\\n";
                break;
            case '\r':
                sQuoted += "\\r";
                break;
            case '\t':
                sQuoted += "\\t";
                break;
            default:
                if (nByte < 0x20 || nByte >= 0x7F) {
                    sQuoted += FormatText("\\x%02X", nByte);
                } else {
                    sQuoted += c;
                }
                break;
        }
    }
    sQuoted += '"';
    return sQuoted;
}
