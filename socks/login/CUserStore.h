// The users of a users file: one NAME:HASH a line, "#" starting a comment,
// blanks around a line and blank lines ignored. Built once by Parse and then
// shared, never changed, by every connection that took it: a file read
// again makes a store of its own, and the sessions under way keep theirs.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "socks/login/CPasswordHash.h"

class CUserStore {
  public:
    // RFC 1929's longest user name.
    static constexpr size_t MAX_NAME = 255;

    // The whole text, once, into an empty store. False at the first line
    // that is neither a user, a comment nor blank: nLine (from 1) names it
    // and sWhy says what is wrong.
    bool Parse(std::string_view sText, int& nLine, std::string& sWhy);
    size_t GetCount() const { return m_Users.size(); }
    // The user's hash, or null.
    const CPasswordHash* Find(const std::string& sName) const;
    // Whether a line of this name and a hash reads back as this name.
    static bool IsReadableName(const std::string& sName);
    // Whether the password is the user's. A name that is not here costs a
    // hash as dear as a user's, so the time does not tell which names are.
    bool Verify(const std::string& sName, std::string_view sPassword) const;

  private:
    bool ParseLine(std::string_view sLine, int nLine, std::string& sWhy);

    struct CUser {
        CPasswordHash m_Hash;
        int m_nLine;
    };
    std::map<std::string, CUser> m_Users;
    // Verified for a name that is not here; nothing verifies against it.
    CPasswordHash m_Decoy;
};
