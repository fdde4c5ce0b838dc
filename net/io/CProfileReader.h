// The reader of the INI file. Section and key names match without regard to
// case; blanks around keys and values are trimmed; lines starting with ";" or
// "#" are comments; the first occurrence of a key in a section wins. Values
// are taken verbatim otherwise: no quoting and no comments after a value.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "net/Platform.h"

class CProfileReader {
  public:
    // Reads the whole file. On failure returns false with the system's error
    // code as the last error, and the reader stays empty.
    bool Load(const std::string& sPath);
    // Takes the INI text itself (the file's content).
    void Parse(std::string_view sText);
    // Whether a failed Load found no file at the path (as opposed to one that
    // could not be read).
    static bool IsMissingFile(DWORD dwError);

    const std::string& GetPath() const { return m_sPath; }

    // An absent key yields nDefault. A present value must be a decimal number
    // with an optional sign that fits 32 bits (from -2147483648 up to
    // 4294967295); its low 32 bits are stored in nValue. Any other value
    // returns false and leaves nValue alone.
    bool GetProfileInt(std::string_view sSection, std::string_view sKey, int nDefault,
                       UINT& nValue) const;
    // An absent key yields sDefault.
    std::string GetProfileString(std::string_view sSection, std::string_view sKey,
                                 std::string_view sDefault = {}) const;

  private:
    static std::string KeyOf(std::string_view sSection, std::string_view sKey);
    static bool ParseInt(std::string_view sText, UINT& nValue);
    void ParseLine(std::string_view sLine, std::string& sSection);

    std::string m_sPath;
    std::map<std::string, std::string> m_Values;  // "section\nkey", lower case
};
