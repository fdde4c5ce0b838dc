// What a user name / password request carried: every byte of UNAME and
// PASSWD, zero bytes included.
#pragma once

#include <string>

class CSocksCredentials {
  public:
    std::string m_sUsername;
    std::string m_sPassword;
};
