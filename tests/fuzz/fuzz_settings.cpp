// The INI reader and the settings loader over any text.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CSocksServerSettingsLoader.h"
#include "net/CProfileReader.h"
#include "socks/CAddressRuleList.h"
#include "socks/CPortRangeList.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

// A fresh CLoaded{} is the record no load has touched; Expected reads an absent key's field from
// it.
struct CLoaded {
    CSocksServerSettings m_Settings;
};

// The order matters: Expected and CheckFailure take a kind at or after CLIENTS for an access list.
// A new list kind goes after CLIENTS, any other kind before it, or its value would be parsed by
// the wrong rules.
enum class EKind { NUMBER, PORT, BOOL, RELAY_BUFFER_SIZE, TEXT, CLIENTS, DESTINATIONS, PORTS };

// One key the loader reads, in its order, and its field as text.
struct CKey {
    const char* m_pszKey;
    EKind m_Kind;
    std::function<std::string(const CLoaded&)> m_Field;
};

// Signed, unsigned and bool fields all become the decimal text of their low 32 bits, the form
// NumberOf yields. A field of -1 and one of 4294967295 both give "4294967295", and a bool gives
// "0" or "1".
template <typename T>
std::string Bits(T value) {
    return std::to_string(static_cast<uint32_t>(value));
}

// Built on the first call and kept for later inputs. A key missing here is neither checked nor
// written out by CheckRecord, and a failure that names it passes unexamined.
const std::vector<CKey>& Keys() {
    static const std::vector<CKey> keys = {
        {"Port", EKind::PORT, [](const CLoaded& l) { return Bits(l.m_Settings.m_Port); }},
        {"ListenBindAddress", EKind::TEXT,
         [](const CLoaded& l) { return l.m_Settings.m_ListenBindAddress; }},
        {"ConnectBindAddress", EKind::TEXT,
         [](const CLoaded& l) { return l.m_Settings.m_ConnectBindAddress; }},
        {"ReadTimeout", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_ReadTimeout); }},
        {"ThreadPoolSize", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_ThreadPoolSize); }},
        {"WriteTimeout", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_WriteTimeout); }},
        {"ConnectTimeout", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_ConnectTimeout); }},
        {"NegotiationTimeout", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_NegotiationTimeout); }},
        {"EnableThreadLifetime", EKind::BOOL,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_EnableThreadLifetime); }},
        {"ThreadLifetime", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_ThreadLifetime); }},
        {"UseIOCPQueue", EKind::BOOL,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_UseIOCPQueue); }},
        {"Socks4", EKind::BOOL, [](const CLoaded& l) { return Bits(l.m_Settings.m_Socks4); }},
        {"Socks5", EKind::BOOL, [](const CLoaded& l) { return Bits(l.m_Settings.m_Socks5); }},
        {"AnonymousAuthentication", EKind::BOOL,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_AnonymousAuthentication); }},
        {"UsernamePasswordAuthentication", EKind::BOOL,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_UsernamePasswordAuthentication); }},
        {"HalfClose", EKind::BOOL, [](const CLoaded& l) { return Bits(l.m_Settings.m_HalfClose); }},
        {"IdleTimeout", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_IdleTimeout); }},
        {"Username", EKind::TEXT, [](const CLoaded& l) { return l.m_Settings.m_Username; }},
        {"Password", EKind::TEXT, [](const CLoaded& l) { return l.m_Settings.m_Password; }},
        {"LogFile", EKind::TEXT, [](const CLoaded& l) { return l.m_Settings.m_LogFile; }},
        {"RelayBufferSize", EKind::RELAY_BUFFER_SIZE,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_RelayBufferSize); }},
        {"AllowClients", EKind::CLIENTS,
         [](const CLoaded& l) { return l.m_Settings.m_AllowClients.GetText(); }},
        {"AllowDestinations", EKind::DESTINATIONS,
         [](const CLoaded& l) { return l.m_Settings.m_AllowDestinations.GetText(); }},
        {"DenyDestinations", EKind::DESTINATIONS,
         [](const CLoaded& l) { return l.m_Settings.m_DenyDestinations.GetText(); }},
        {"AllowDestinationPorts", EKind::PORTS,
         [](const CLoaded& l) { return l.m_Settings.m_AllowDestinationPorts.GetText(); }},
        {"MaxClientsPerAddress", EKind::NUMBER,
         [](const CLoaded& l) { return Bits(l.m_Settings.m_MaxClientsPerAddress); }},
    };
    return keys;
}

// No value can hold a line break, so this stands for an absent key.
constexpr std::string_view kAbsent = "\n";

// A decimal number with an optional sign from -2147483648 to 4294967295, as
// its low 32 bits; nothing for anything else.
std::optional<uint32_t> NumberOf(std::string_view sText) {
    // The sign is taken off by hand, as from_chars accepts no plus sign, and no minus for an
    // unsigned type. Only one goes: "+-5" leaves "-5", which from_chars refuses.
    const bool bNegative = sText.starts_with('-');
    if (bNegative || sText.starts_with('+')) {
        sText.remove_prefix(1);
    }
    // 64 bits wide, so that 4294967296 is read whole and then refused by the range check below; a
    // number too long even for this comes back as an error.
    uint64_t nMagnitude = 0;
    const auto [pEnd, error] =
        std::from_chars(sText.data(), sText.data() + sText.size(), nMagnitude);
    // The end pointer must reach the end of the text, which refuses "12x". The limit depends on
    // the sign: 2147483648 is the largest magnitude after a minus, 4294967295 otherwise.
    if (sText.empty() || error != std::errc{} || pEnd != sText.data() + sText.size() ||
        nMagnitude > (bNegative ? uint64_t{1} << 31 : UINT32_MAX)) {
        return std::nullopt;
    }
    // The subtraction wraps in unsigned arithmetic, which is well defined: "-1" gives 0 - 1, whose
    // low 32 bits are 4294967295.
    return static_cast<uint32_t>(bNegative ? 0 - nMagnitude : nMagnitude);
}

// The normal text of an access list; its own target checks the lists.
std::optional<std::string> ListText(EKind kind, const std::string& sValue) {
    // Only acceptance and the normal text count here, so the entry that Parse reports as bad is
    // dropped.
    CAddressRuleList rules;
    CPortRangeList ranges;
    std::string sBadEntry;
    if (kind == EKind::PORTS) {
        return ranges.Parse(sValue, sBadEntry) ? std::optional(ranges.GetText()) : std::nullopt;
    }
    // The flag is true for the two destination lists and false for AllowClients, so the same text
    // may be judged differently by kind.
    return rules.Parse(sValue, kind == EKind::DESTINATIONS, sBadEntry)
               ? std::optional(rules.GetText())
               : std::nullopt;
}

// What the field of a key holds after a load of sValue, nothing when the
// value must stop the load.
std::optional<std::string> Expected(const CKey& key, const std::string& sValue) {
    // This comes before the kinds are told apart, because the marker is no value: as text it would
    // be expected in the field, and as a number it would wrongly stop the load.
    if (sValue == kAbsent) {
        return key.m_Field(CLoaded{});
    }
    // Text is taken as it stands, so a key with an empty value expects an empty field, not the
    // default.
    if (key.m_Kind == EKind::TEXT) {
        return sValue;
    }
    if (key.m_Kind >= EKind::CLIENTS) {
        return ListText(key.m_Kind, sValue);
    }
    const std::optional<uint32_t> nNumber = NumberOf(sValue);
    if (!nNumber) {
        return std::nullopt;
    }
    switch (key.m_Kind) {
        case EKind::PORT:
            // The port keeps the low 16 bits and is not refused for being too large: 65537 is
            // expected as 1, and -1 as 65535.
            return Bits(*nNumber & 0xFFFF);
        case EKind::BOOL:
            // Any number other than zero counts as true, so "2" and "-1" both expect "1"; a word
            // such as "yes" has already been refused as no number.
            return Bits(*nNumber != 0);
        case EKind::RELAY_BUFFER_SIZE:
            // The range is tested on the unsigned bits, so a negative value fails it from above:
            // -1 is 4294967295 here, more than 1048576.
            if (*nNumber < 1 || *nNumber > 1048576) {
                return std::nullopt;
            }
            return Bits(*nNumber);
        default:
            return Bits(*nNumber);
    }
}

// The error text is copied out after success as well, so that the caller can check that it is
// empty then.
bool Load(const CProfileReader& profile, CLoaded& loaded, std::string& sError) {
    CSocksServerSettingsLoader loader(profile);
    const bool bLoaded = loader.Load(loaded.m_Settings);
    sError = loader.GetError();
    return bLoaded;
}

std::string Upper(std::string_view sText) {
    std::string sUpper(sText);
    for (char& c : sUpper) {
        // toupper is undefined for a negative char, and the input may hold bytes above 127, hence
        // the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return sUpper;
}

// Values are trimmed lines; names match whatever their case.
void CheckValue(const CProfileReader& profile, const CKey& key, const std::string& sValue) {
    // sValue was read with the section in lower case and the key as listed. Asking again in
    // capitals must give the same answer, and for an absent key that is the marker both times.
    FUZZ_CHECK(profile.GetProfileString("GENERAL", Upper(key.m_pszKey), kAbsent) == sValue);
    if (sValue == kAbsent) {
        return;
    }
    // Tested only after the return above, since the absent marker is itself a line break.
    FUZZ_CHECK(sValue.find('\n') == std::string::npos);
    // The test for empty comes first because front and back may not be called on an empty string.
    FUZZ_CHECK(sValue.empty() || (!std::isspace(static_cast<unsigned char>(sValue.front())) &&
                                  !std::isspace(static_cast<unsigned char>(sValue.back()))));
}

// A failed load names, in one line, a key whose value cannot be taken; a
// key it does not know of (one this target has not learnt) proves nothing.
void CheckFailure(const CProfileReader& profile, const std::string& sError) {
    FUZZ_CHECK(!sError.empty() && sError.find('\n') == std::string::npos);
    static const char* const kEndings[] = {
        ": expected a decimal number from -2147483648 to 4294967295",
        ": expected a number of bytes from 1 to 1048576"};
    for (const CKey& key : Keys()) {
        const std::string sValue = profile.GetProfileString("General", key.m_pszKey, kAbsent);
        // The message is rebuilt from the value the profile holds and compared whole, so a wrong
        // value, key or wording simply matches nothing here.
        const std::string sNamed = "Invalid value \"" + sValue + "\" for key \"" + key.m_pszKey +
                                   "\" in section [General] of the INI file ";
        for (const char* pszEnding : kEndings) {
            if (sError == sNamed + pszEnding) {
                // The loader blamed this key, so the rules in Expected must refuse its value too;
                // otherwise a good value was turned down.
                FUZZ_CHECK(!Expected(key, sValue));
            }
        }
        // A list error quotes one entry and not the whole value, so it can't be rebuilt for
        // comparison; its start and the part that names the key are looked for instead.
        const std::string sList = "\" for key \"" + std::string(key.m_pszKey) + "\" in section";
        if (sError.starts_with("Invalid entry \"") && sError.find(sList) != std::string::npos) {
            FUZZ_CHECK(key.m_Kind >= EKind::CLIENTS && !Expected(key, sValue));
        }
    }
}

// Every field is what its value says, and writing the record out as an INI
// file loads the same record again.
void CheckRecord(const CProfileReader& profile, const CLoaded& loaded) {
    std::string sText = "[General]\n";
    for (const CKey& key : Keys()) {
        const std::string sValue = profile.GetProfileString("General", key.m_pszKey, kAbsent);
        const std::optional<std::string> sExpected = Expected(key, sValue);
        // The load succeeded, so no key may hold a value that should have stopped it; an empty
        // sExpected fails the check just as a different field does.
        FUZZ_CHECK(sExpected && *sExpected == key.m_Field(loaded));
        // Fields are written in their normal form, not as the input had them: a ReadTimeout of
        // "-1" goes out as 4294967295 and must load to the same bits. Absent keys are written too,
        // with their defaults, so the loader has to accept those as well.
        sText += std::string(key.m_pszKey) + "=" + key.m_Field(loaded) + "\n";
    }
    CProfileReader written;
    written.Parse(sText);
    CLoaded reloaded;
    std::string sError;
    FUZZ_CHECK(Load(written, reloaded, sError));
    // Compared field by field with the first record, which shows that nothing was lost or altered
    // on the way through text.
    for (const CKey& key : Keys()) {
        FUZZ_CHECK(key.m_Field(reloaded) == key.m_Field(loaded));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CProfileReader profile;
    // The length is passed along because the input has no closing zero byte and may hold zero
    // bytes within.
    profile.Parse(std::string_view(reinterpret_cast<const char*>(pData), nSize));
    for (const CKey& key : Keys()) {
        // Values are checked before the load, since the checks after it build on what the profile
        // returns for these keys.
        CheckValue(profile, key, profile.GetProfileString("general", key.m_pszKey, kAbsent));
    }
    CLoaded loaded;
    std::string sError;
    if (Load(profile, loaded, sError)) {
        FUZZ_CHECK(sError.empty());
        CheckRecord(profile, loaded);
    } else {
        // After a failure only the message is examined; what the load left in the record is not
        // looked at.
        CheckFailure(profile, sError);
    }
    return 0;
}
