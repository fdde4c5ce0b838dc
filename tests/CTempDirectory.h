// A uniquely named directory for one test, removed with all it holds.
#pragma once

#include <filesystem>
#include <random>
#include <string>

class CTempDirectory {
  public:
    CTempDirectory() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device random;
        do {
            m_Path = base / ("varnel-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(m_Path));
    }
    ~CTempDirectory() {
        std::error_code error;
        std::filesystem::remove_all(m_Path, error);
    }
    CTempDirectory(const CTempDirectory&) = delete;
    CTempDirectory& operator=(const CTempDirectory&) = delete;

    // The path of sName inside the directory.
    std::string PathOf(const std::string& sName) const { return (m_Path / sName).string(); }

  private:
    std::filesystem::path m_Path;
};
