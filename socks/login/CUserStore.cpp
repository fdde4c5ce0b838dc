#include "socks/login/CUserStore.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";

std::string_view Trim(std::string_view sText) {
    const size_t nFirst = sText.find_first_not_of(kBlanks);
    if (nFirst == std::string_view::npos) {
        return {};
    }
    return sText.substr(nFirst, sText.find_last_not_of(kBlanks) - nFirst + 1);
}

// A hash whose checksum no password gives, at the cost of nIterations.
std::string DecoyText(uint32_t nIterations) {
    return std::string(CPasswordHash::PREFIX) + std::to_string(nIterations) +
           "$AAAAAAAAAAAAAAAAAAAAAA$" + std::string(43, 'A');
}

CPasswordHash DecoyHash(uint32_t nIterations) {
    CPasswordHash decoy;
    std::string sWhy;
    decoy.Parse(DecoyText(nIterations), sWhy);
    return decoy;
}

}  // namespace

bool CUserStore::Parse(std::string_view sText, int& nLine, std::string& sWhy) {
    nLine = 0;
    while (!sText.empty()) {
        ++nLine;
        const size_t nEnd = sText.find('\n');
        if (!ParseLine(sText.substr(0, nEnd), nLine, sWhy)) {
            return false;
        }
        sText.remove_prefix(nEnd == std::string_view::npos ? sText.size() : nEnd + 1);
    }
    if (!m_Users.empty()) {
        m_Decoy = DecoyHash(m_Users.begin()->second.m_Hash.GetIterations());
    }
    return true;
}

bool CUserStore::ParseLine(std::string_view sLine, int nLine, std::string& sWhy) {
    sLine = Trim(sLine.substr(0, sLine.find('#')));
    if (sLine.empty()) {
        return true;
    }
    const size_t nColon = sLine.find(':');
    if (nColon == std::string_view::npos) {
        sWhy = "no \":\" after a user name";
        return false;
    }
    const std::string sName(sLine.substr(0, nColon));
    if (sName.empty() || sName.size() > MAX_NAME) {
        sWhy = "a user name that is not 1 to " + std::to_string(MAX_NAME) + " bytes long";
        return false;
    }
    if (sName.find('\0') != std::string::npos) {
        sWhy = "a user name with a zero byte";
        return false;
    }
    CUser user{CPasswordHash(), nLine};
    if (!user.m_Hash.Parse(sLine.substr(nColon + 1), sWhy)) {
        return false;
    }
    const auto [it, bAdded] = m_Users.try_emplace(sName, std::move(user));
    if (!bAdded) {
        sWhy = "a user name given on line " + std::to_string(it->second.m_nLine) + " already";
        return false;
    }
    return true;
}

bool CUserStore::IsReadableName(const std::string& sName) {
    CUserStore users;
    int nLine = 0;
    std::string sWhy;
    return users.Parse(sName + ":" + DecoyText(1), nLine, sWhy) && users.Find(sName) != nullptr;
}

const CPasswordHash* CUserStore::Find(const std::string& sName) const {
    const auto it = m_Users.find(sName);
    return it == m_Users.end() ? nullptr : &it->second.m_Hash;
}

bool CUserStore::Verify(const std::string& sName, std::string_view sPassword) const {
    const CPasswordHash* pHash = Find(sName);
    if (pHash == nullptr) {
        m_Decoy.Verify(sPassword);
        return false;
    }
    return pHash->Verify(sPassword);
}
