#include "net/CLineOutput.h"

#include <cstdarg>
#include <string>

#include "net/CSingleLock.h"
#include "net/FormatText.h"

CLineOutput::CLineOutput(EStream eStream)
    : m_pStream(eStream == EStream::StandardError ? stderr : stdout) {}

void CLineOutput::WriteLine(std::string_view sLine) {
    std::string sText(sLine);
    sText += '\n';
    CSingleLock lock(&m_Lock, TRUE);
    std::fwrite(sText.data(), 1, sText.size(), m_pStream);
    std::fflush(m_pStream);
}

void CLineOutput::PrintLine(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const std::string sLine = FormatArguments(pszFormat, args);
    va_end(args);
    WriteLine(sLine);
}
