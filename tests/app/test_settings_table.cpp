// The table of keys against the documents an operator reads: the README's
// key table and the example INI file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/CSettingsKey.h"

namespace {

std::string SourceFile(const char* pszName) {
    std::ifstream file(std::string(VARNEL_SOURCE_DIR) + "/" + pszName, std::ios::binary);
    EXPECT_TRUE(file) << pszName;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The key table's rows: each key with its Default cell.
std::map<std::string, std::string> ReadmeKeyRows() {
    std::istringstream readme(SourceFile("README.md"));
    std::map<std::string, std::string> rows;
    std::string sLine;
    while (std::getline(readme, sLine) && sLine != "| Key | Default | Meaning |") {
    }
    std::getline(readme, sLine);  // the rule under the header
    while (std::getline(readme, sLine) && sLine.starts_with("| `")) {
        const size_t nNameEnd = sLine.find('`', 3);
        const size_t nDefault = sLine.find("| ", nNameEnd) + 2;
        rows[sLine.substr(3, nNameEnd - 3)] =
            sLine.substr(nDefault, sLine.find(" |", nDefault) - nDefault);
    }
    return rows;
}

TEST(SettingsTable, NamesEachKeyOnce) {
    std::set<std::string> names;
    for (const CSettingsKey& key : CSettingsKey::Table()) {
        EXPECT_TRUE(names.insert(key.m_pszName).second) << key.m_pszName;
    }
}

// The cell starts with the default as the INI file writes it ("empty" for
// none), and may say after a colon what it means.
TEST(SettingsTable, EveryKeyHasItsReadmeRowWithItsDefault) {
    std::map<std::string, std::string> rows = ReadmeKeyRows();
    for (const CSettingsKey& key : CSettingsKey::Table()) {
        const auto row = rows.find(key.m_pszName);
        ASSERT_NE(row, rows.end()) << key.m_pszName << " has no row in the README's key table";
        std::string sDefault = key.ValueText(CSocksServerSettings());
        if (sDefault.empty()) {
            sDefault = "empty";
        }
        EXPECT_TRUE(row->second == sDefault || row->second.starts_with(sDefault + ":"))
            << key.m_pszName << ": the README says " << row->second << ", the default is "
            << sDefault;
        rows.erase(row);
    }
    for (const auto& [sName, sDefault] : rows) {
        ADD_FAILURE() << "The README's key table has a row for " << sName << ", no key";
    }
}

TEST(SettingsTable, EveryKeyHasItsLineInTheExampleIni) {
    // Prefixed in place: GCC 12's -Wrestrict takes "\n" + text at -O3 for an
    // overlapping copy.
    std::string sIni = SourceFile("varnelsocks.ini");
    sIni.insert(sIni.begin(), '\n');
    for (const CSettingsKey& key : CSettingsKey::Table()) {
        const std::string sKey = std::string(key.m_pszName) + "=";
        EXPECT_TRUE(sIni.find("\n" + sKey) != std::string::npos ||
                    sIni.find("\n;" + sKey) != std::string::npos)
            << key.m_pszName << " has no line in varnelsocks.ini";
    }
}

}  // namespace
