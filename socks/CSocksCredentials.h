// What a user name / password request carried.
#pragma once

#include <string>

class CSocksCredentials {
  public:
    std::string m_sUsername;
    std::string m_sPassword;
};
