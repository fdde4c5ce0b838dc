// A uniquely named INI file for one test, removed with its directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

class CTempIniFile {
  public:
    explicit CTempIniFile(const std::string& sText) {
        char szDir[] = "/tmp/varnel-app-XXXXXX";
        m_sDir = mkdtemp(szDir);
        m_sPath = m_sDir + "/test.ini";
        std::ofstream(m_sPath, std::ios::binary) << sText;
    }
    ~CTempIniFile() {
        unlink(m_sPath.c_str());
        rmdir(m_sDir.c_str());
    }
    CTempIniFile(const CTempIniFile&) = delete;
    CTempIniFile& operator=(const CTempIniFile&) = delete;

    const std::string& Path() const { return m_sPath; }
    const std::string& Dir() const { return m_sDir; }

  private:
    std::string m_sDir;
    std::string m_sPath;
};
