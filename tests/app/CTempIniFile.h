// A uniquely named INI file for one test, removed with its directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

class CTempIniFile {
  public:
    explicit CTempIniFile(const std::string& sText) {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device random;
        std::filesystem::path dir;
        do {
            dir = base / ("varnel-app-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(dir));
        m_sDir = dir.string();
        m_sPath = (dir / "test.ini").string();
        std::ofstream(m_sPath, std::ios::binary) << sText;
    }
    ~CTempIniFile() {
        std::error_code error;
        std::filesystem::remove_all(m_sDir, error);
    }
    CTempIniFile(const CTempIniFile&) = delete;
    CTempIniFile& operator=(const CTempIniFile&) = delete;

    const std::string& Path() const { return m_sPath; }
    const std::string& Dir() const { return m_sDir; }

  private:
    std::string m_sDir;
    std::string m_sPath;
};
