// The INI reader and the settings loader over any text.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/CSettingsKey.h"
#include "app/CSocksServerSettingsLoader.h"
#include "net/io/CProfileReader.h"
#include "socks/rules/CAddressRuleList.h"
#include "socks/rules/CPortRangeList.h"
#include "tests/fuzz/FuzzInvariants.h"

namespace {

// A fresh CLoaded{} is the record no load has touched; Expected reads an absent key's field from
// it.
struct CLoaded {
    CSocksServerSettings m_Settings;
};

enum class EKind { NUMBER, SIGNED, PORT, BOOL, TEXT, CLIENTS, DESTINATIONS, PORTS };

// How the value of a key is taken, from the type of its field.
EKind KindOf(const CSettingsKey& key) {
    using S = CSocksServerSettings;
    const CSettingsKey::CField& field = key.m_Field;
    if (std::holds_alternative<uint16_t S::*>(field)) {
        return EKind::PORT;
    }
    if (std::holds_alternative<int32_t S::*>(field)) {
        return EKind::SIGNED;
    }
    if (std::holds_alternative<bool S::*>(field)) {
        return EKind::BOOL;
    }
    if (std::holds_alternative<std::string S::*>(field)) {
        return EKind::TEXT;
    }
    if (std::holds_alternative<CAddressRuleList S::*>(field)) {
        return key.m_bRulesWithPorts ? EKind::DESTINATIONS : EKind::CLIENTS;
    }
    if (std::holds_alternative<CPortRangeList S::*>(field)) {
        return EKind::PORTS;
    }
    return EKind::NUMBER;
}

// One key the loader reads, in its order, and its field as text.
struct CKey {
    const char* m_pszKey;
    EKind m_Kind;
    const CSettingsKey* m_pKey;

    std::string Field(const CLoaded& loaded) const { return m_pKey->ValueText(loaded.m_Settings); }
};

const std::vector<CKey>& Keys() {
    static const std::vector<CKey> keys = [] {
        std::vector<CKey> all;
        for (const CSettingsKey& key : CSettingsKey::Table()) {
            all.push_back({key.m_pszName, KindOf(key), &key});
        }
        return all;
    }();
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

std::string Upper(std::string_view sText) {
    std::string sUpper(sText);
    for (char& c : sUpper) {
        // toupper is undefined for a negative char, and the input may hold bytes above 127, hence
        // the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return sUpper;
}

// What the field of a key holds after a load of sValue, nothing when the
// value must stop the load.
std::optional<std::string> Expected(const CKey& key, const std::string& sValue) {
    if (sValue == kAbsent) {
        return key.Field(CLoaded{});
    }
    if (key.m_Kind == EKind::TEXT) {
        return sValue;
    }
    if (key.m_Kind >= EKind::CLIENTS) {
        return ListText(key.m_Kind, sValue);
    }
    const CSettingsKey& ranged = *key.m_pKey;
    if (ranged.m_pAuto != nullptr && Upper(sValue) == "AUTO") {
        return "auto";
    }
    const std::optional<uint32_t> nNumber = NumberOf(sValue);
    if (!nNumber) {
        return std::nullopt;
    }
    if (ranged.m_pszUnit != nullptr && (*nNumber < ranged.m_nLeast || *nNumber > ranged.m_nMost)) {
        return std::nullopt;
    }
    switch (key.m_Kind) {
        case EKind::PORT:
            return std::to_string(*nNumber & 0xFFFF);
        case EKind::BOOL:
            return *nNumber != 0 ? "1" : "0";
        case EKind::SIGNED:
            return std::to_string(static_cast<int32_t>(*nNumber));
        default:
            return std::to_string(*nNumber);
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
    for (const CKey& key : Keys()) {
        const std::string sValue = profile.GetProfileString("General", key.m_pszKey, kAbsent);
        const std::string sNamed = "Invalid value \"" + sValue + "\" for key \"" + key.m_pszKey +
                                   "\" in section [General] of the INI file ";
        const CSettingsKey& ranged = *key.m_pKey;
        const std::string sRange = std::string(ranged.m_pszUnit ? ranged.m_pszUnit : "") +
                                   " from " + std::to_string(ranged.m_nLeast) + " to " +
                                   std::to_string(ranged.m_nMost);
        std::vector<std::string> endings = {
            ": expected a decimal number from -2147483648 to 4294967295"};
        if (ranged.m_pAuto != nullptr) {
            endings = {": expected auto (one a CPU) or a number of " + sRange};
        } else if (ranged.m_pszUnit != nullptr) {
            endings.push_back(": expected a number of " + sRange);
        }
        for (const std::string& sEnding : endings) {
            if (sError == sNamed + sEnding) {
                FUZZ_CHECK(!Expected(key, sValue));
            }
        }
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
        FUZZ_CHECK(sExpected && *sExpected == key.Field(loaded));
        sText += std::string(key.m_pszKey) + "=" + key.Field(loaded) + "\n";
    }
    CProfileReader written;
    written.Parse(sText);
    CLoaded reloaded;
    std::string sError;
    FUZZ_CHECK(Load(written, reloaded, sError));
    for (const CKey& key : Keys()) {
        FUZZ_CHECK(key.Field(reloaded) == key.Field(loaded));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CProfileReader profile;
    profile.Parse(std::string_view(reinterpret_cast<const char*>(pData), nSize));
    // The load would read the file named, any file of the system; the users
    // file's reader has a target of its own.
    const std::string sUsersFile = profile.GetProfileString("General", "UsersFile", kAbsent);
    if (sUsersFile != kAbsent && !sUsersFile.empty()) {
        return 0;
    }
    for (const CKey& key : Keys()) {
        CheckValue(profile, key, profile.GetProfileString("general", key.m_pszKey, kAbsent));
    }
    CLoaded loaded;
    std::string sError;
    if (Load(profile, loaded, sError)) {
        FUZZ_CHECK(sError.empty());
        CheckRecord(profile, loaded);
    } else {
        CheckFailure(profile, sError);
    }
    return 0;
}
