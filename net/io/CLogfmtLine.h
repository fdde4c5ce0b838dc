// One line of key=value pairs after a message, for machines and people
// alike: `Relay ended client=127.0.0.1:40112 sent=1834`. A value that is
// empty or holds a space, a quote, an equals sign, a backslash or a byte
// outside printable ASCII is quoted, with \" \\ \n \r \t and \xHH inside
// the quotes, so that a reader splits the line on spaces outside quotes and
// every line stays one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CLogfmtLine {
  public:
    explicit CLogfmtLine(std::string_view sMessage) : m_sLine(sMessage) {}

    // Keys are the program's own: letters, digits and underscores.
    CLogfmtLine& Add(std::string_view sKey, std::string_view sValue);
    CLogfmtLine& Add(std::string_view sKey, uint64_t nValue);

    const std::string& Text() const { return m_sLine; }

    // The value as it appears after its key's equals sign.
    static std::string Value(std::string_view sValue);

  private:
    static bool NeedsQuotes(std::string_view sValue);

    std::string m_sLine;
};
