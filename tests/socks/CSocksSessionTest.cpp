// The session against a scripted driver: each table lists what the client
// sends, what the session must send back, and what the lookups, connects
// and the relay give, in their order. No socket and no clock: every step is
// a row. Each table runs twice, once with every operation ending at once
// (the worker's way) and once with every operation pending until the test
// completes it (an event thread's way); both must give the same bytes and
// the same lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "net/io/FormatText.h"
#include "net/socket/CAddressList.h"
#include "socks/CSocksServerSettings.h"
#include "socks/login/CLoginGuard.h"
#include "socks/login/CUserStore.h"
#include "socks/protocol/SocketAddressText.h"
#include "socks/protocol/SocksWire.h"
#include "socks/session/CSocksSession.h"
#include "tests/socks/CTestErrorSink.h"
#include "tests/socks/SocksTestSupport.h"

namespace {

constexpr int OK = ISessionIo::RESULT_OK;
// In the pending run each operation that goes through Begin returns this value, and RunSession
// goes on completing operations for as long as the session hands it back.
constexpr int PENDING = ISessionIo::IO_PENDING;
// What the scripted driver gives for a read that the client never ends and
// for an onward socket that cannot be watched.
constexpr int READ_FAILED = 104;
// WatchOnward hands this out and WATCH_FAILED prints it, so the expected line follows if the value
// is changed.
constexpr DWORD WATCH_ERROR = 10038;

// The kinds of row that Take matches against the session's calls. Calls with no kind here, such as
// WatchClient, WatchOnward and BoundAddress, are answered without using up a row, so their place
// in the order is not checked.
enum class EOp { Read, Write, Resolve, Connect, Work, Relay, ServeUdpAssociate, ServeBind, Admit };

const char* OpName(EOp eOp) {
    switch (eOp) {
        case EOp::Read:
            return "read";
        case EOp::Write:
            return "write";
        case EOp::Resolve:
            return "resolve";
        case EOp::Connect:
            return "connect";
        case EOp::Work:
            return "work on a worker";
        case EOp::Relay:
            return "relay";
        case EOp::ServeUdpAssociate:
            return "UDP associate";
        case EOp::ServeBind:
            return "bind";
        case EOp::Admit:
            return "admission";
    }
    // Reached by a value outside the enumerators. With no default in the switch, a compiler can
    // warn when a new EOp has no name yet.
    return "?";
}

// An address of either family, as the drivers give them.
sockaddr_in6 Address(const char* pszAddress, uint16_t nPort) {
    // The text is tried as IPv6 first; what does not parse as that is taken for IPv4. The return
    // type is sockaddr_in6 in both cases because it is large enough for either, so a reader has to
    // look at the family before using the rest.
    sockaddr_in6 address{};
    if (inet_pton(AF_INET6, pszAddress, &address.sin6_addr) == 1) {
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(nPort);
        return address;
    }
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(nPort);
    inet_pton(AF_INET, pszAddress, &ipv4.sin_addr);
    // The IPv4 structure is laid over the front of the larger one, where the family field sits at
    // the same place, so sin6_family then reads AF_INET. The bytes behind it stay zero from the
    // initialisation above.
    std::memcpy(&address, &ipv4, sizeof(ipv4));
    return address;
}

// The listening port.
constexpr uint16_t SERVED_PORT = 1080;

// One row: a chunk the client sends (Read), the bytes the session must send
// (Write), a lookup of sText giving nResult and the address sAddress, a
// (Write), a lookup of sText giving nResult and the address sAddress, a
// connect giving nResult from the local address bound (none: all zeros)
// whose socket cannot be watched with bUnwatched, the relay, which must find
// bytes still unread, or the admission of the client sText (address:port)
// that a PROXY protocol header named, refused for the reason sAddress unless
// it is empty.
struct CStep {
    // Decides which of the other fields count; a field that the kind does not use keeps its
    // default and is not looked at.
    EOp eOp;
    // A chunk for Read, the expected reply for Write, and for Relay the bytes that must be left
    // over after the last message.
    Bytes bytes;
    std::string sText;
    // Returned to the session by Write, Resolve and Connect rows. The other kinds ignore it.
    int nResult = OK;
    // For Resolve an address literal, since the lookup is done with numeric flags; for Admit the
    // reason for a refusal, where empty means admitted.
    std::string sAddress;
    sockaddr_in6 bound{};
    bool bUnwatched = false;
};

CStep Read(const Bytes& chunk) {
    return {EOp::Read, chunk, "", OK, ""};
}
CStep Write(const Bytes& bytes) {
    return {EOp::Write, bytes, "", OK, ""};
}
// A failing lookup passes an empty sAddress, which is not read because DoResolve returns nResult
// first.
CStep Resolve(const std::string& sHost, const std::string& sAddress, int nResult = OK) {
    return {EOp::Resolve, {}, sHost, nResult, sAddress};
}
CStep Connect(int nResult = OK) {
    return {EOp::Connect, {}, "", nResult, ""};
}
// A password hash verified where blocking is allowed.
CStep Work() {
    return {EOp::Work, {}, "", OK, ""};
}
CStep ConnectFrom(const sockaddr_in6& bound) {
    return {EOp::Connect, {}, "", OK, "", bound};
}
// A connect whose socket cannot be tied to the driver's notifications.
CStep ConnectUnwatched() {
    // The connect itself succeeds, with nResult OK; the failure comes afterwards, when the session
    // calls WatchOnward.
    return {EOp::Connect, {}, "", OK, "", {}, true};
}
// Without an argument the row demands that nothing is left unread, so a session that consumed too
// little of a message is caught here.
CStep Relay(const Bytes& unread = {}) {
    return {EOp::Relay, unread, "", OK, ""};
}
// For the two kinds that need no data, ServeUdpAssociate and ServeBind. What happens while they
// are served is the driver's affair, so one row stands for the whole service.
CStep Serve(EOp eOp) {
    return {eOp, {}, "", OK, ""};
}
CStep Admit(const std::string& sClient, const std::string& sRefusal = "") {
    return {EOp::Admit, {}, sClient, OK, sRefusal};
}

// Plays the script to the session. Ended at once, every operation gives its
// result on return; pending, it does its work only in CompletePending, with
// the buffer and the parser the session handed over when it asked.
class CScriptedIo : public ISessionIo {
  public:
    // The script is owned here and not changed afterwards, because Take and AdmitClient hand out
    // pointers into it.
    CScriptedIo(std::vector<CStep> script, bool bPending)
        : m_Script(std::move(script)), m_bPending(bPending) {}

    int ReadMessage(int nSize, bool, const CParse& parse) override {
        // The parser is captured by reference and called when the operation completes. The session
        // therefore has to keep it alive beyond the return of ReadMessage; a temporary would
        // dangle in the pending run.
        return Begin([this, nSize, &parse] { return DoRead(nSize, parse); });
    }
    int SendToClient(const BYTE* pData, int nLength) override {
        // Just the pointer is kept, so in the pending run the bytes are read at completion. A
        // session that reused its buffer before then would send the wrong bytes, and the
        // comparison of m_Writes would show it.
        return Begin([this, pData, nLength] { return DoWrite(pData, nLength); });
    }
    int Resolve(const std::string& sHost, const std::string& sService,
                CAddressList& destinations) override {
        // The host and service are copied into the closure, while destinations is a reference that
        // is filled at completion. The session must neither read the list nor let it go before
        // that.
        return Begin([this, sHost, sService, &destinations] {
            return DoResolve(sHost, sService, destinations);
        });
    }
    int Connect(const CAddressList& destinations, const std::string&) override {
        // The list is again held by reference and looked at on completion, so it has to survive
        // from the lookup until the connect has ended.
        return Begin([this, &destinations] { return DoConnect(destinations); });
    }
    bool WatchClient(DWORD&) override { return true; }
    // As both drivers do, at once.
    const char* AdmitClient(const sockaddr* pClientAddress) override {
        // Does not go through Begin: the answer comes on return in the pending run as well, and no
        // completion is counted for it.
        const CStep* pStep = Take(EOp::Admit);
        if (pStep == nullptr) {
            return "not scripted";
        }
        const std::string sClient =
            ClientAddressText(pClientAddress) + ":" + std::to_string(PortOf(pClientAddress));
        if (sClient != pStep->sText) {
            m_Mismatches.push_back("admitted " + sClient + " for " + pStep->sText);
        }
        // Null admits the client. Otherwise the reason is a pointer into the script's own string,
        // which stays valid as long as this object lives.
        return pStep->sAddress.empty() ? nullptr : pStep->sAddress.c_str();
    }
    // As the worker's: no onward socket without a connect.
    bool WatchOnward(DWORD& dwError) override {
        // The error is set on success too; the return value is what tells the session whether to
        // heed it.
        dwError = WATCH_ERROR;
        // After a failed lookup there has been no connect, so this is false. That is why the rows
        // with an unresolvable name expect the watch error as a second line and reply code 1.
        // After a connect that was tried and failed it is true, and just the connect's own line
        // appears.
        return m_bConnectTried && !m_bUnwatched;
    }
    sockaddr_in6 BoundAddress() const override { return m_Bound; }
    sockaddr_in6 RemoteAddress() const override { return {}; }
    // Together with IsLocalAddress this lets the session recognise a request for itself: port
    // bytes 4, 56 give 4 * 256 + 56 = 1080 in TheServerItselfIsRefused, while port 80 on the same
    // address is relayed.
    uint16_t ServedPort() const override { return SERVED_PORT; }
    // This machine's addresses, as the rows see them: loopback.
    bool IsLocalAddress(const sockaddr* pAddress, int) const override {
        if (pAddress->sa_family == AF_INET) {
            return reinterpret_cast<const uint8_t*>(
                       &reinterpret_cast<const sockaddr_in*>(pAddress)->sin_addr)[0] == 127;
        }
        const auto* pIPv6 = reinterpret_cast<const sockaddr_in6*>(pAddress);
        // The family is checked before sin6_addr is touched, so an address of another family is
        // not read as IPv6.
        return pAddress->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&pIPv6->sin6_addr);
    }
    int Relay() override {
        return Begin([this] { return DoRelay(); });
    }
    CRelayOutcome RelayOutcome() const override { return {}; }
    int ServeUdpAssociate() override {
        // A service at the wrong point of the script gives 1, an error to the session, and Take
        // has already noted the mismatch. ServeBind and RunOnWorker do the same.
        return Begin([this] { return Take(EOp::ServeUdpAssociate) != nullptr ? OK : 1; });
    }
    int ServeBind() override {
        return Begin([this] { return Take(EOp::ServeBind) != nullptr ? OK : 1; });
    }
    int RunOnWorker(std::function<void()> work) override {
        // The work is copied into the closure and run on the test's own thread. In the pending run
        // the hash is thus computed inside CompletePending, and a session that used its outcome
        // before the completion would find it not yet there.
        return Begin([this, work] {
            if (Take(EOp::Work) == nullptr) {
                return 1;
            }
            work();
            return OK;
        });
    }

    // The result of the pending operation, done now.
    int CompletePending() {
        // A completion with nothing pending is noted and answered with an error, not run, since
        // calling an empty std::function would throw and hide the cause.
        if (!m_Pending) {
            m_Mismatches.push_back("completion without a pending operation");
            return 1;
        }
        // The operation is taken out before it runs, so that the slot is free for the next Begin.
        const auto work = std::move(m_Pending);
        // A moved-from std::function is in an unspecified state, and Begin and CompletePending
        // both test this member for emptiness, so it has to be cleared by hand.
        m_Pending = nullptr;
        return work();
    }
    // Catches the session that stops too early: it may have made no wrong call and still have left
    // rows behind.
    bool AllPlayed() const { return m_nNext == m_Script.size(); }

    // What the session sent, one entry per call and in order, including a send that the script did
    // not expect.
    std::vector<Bytes> m_Writes;
    // Wrong calls are collected instead of asserted on the spot, since the driver has to go on
    // answering the session. The tests compare the list with an empty one, which prints the texts
    // when they differ.
    std::vector<std::string> m_Mismatches;

  private:
    // The one place where the two runs differ. The do functions below are the same for both, so a
    // difference in bytes or lines comes from how the session handles the waiting.
    int Begin(std::function<int()> work) {
        // The session may have one operation under way at a time. Overlap is noted and the newer
        // operation then replaces the older, whose work is not done.
        if (m_Pending) {
            m_Mismatches.push_back("a second operation while one is pending");
        }
        if (!m_bPending) {
            return work();
        }
        m_Pending = std::move(work);
        return PENDING;
    }

    const CStep* Take(EOp eOp) {
        // The row is left in place when the kind is wrong, so the text names the row that the
        // session failed to reach and later calls are still matched against it.
        if (m_nNext == m_Script.size() || m_Script[m_nNext].eOp != eOp) {
            m_Mismatches.push_back(std::string("unexpected ") + OpName(eOp) + " at row " +
                                   std::to_string(m_nNext));
            return nullptr;
        }
        // The pointer stays good after m_nNext moves on, because the vector is not resized.
        return &m_Script[m_nNext++];
    }

    // The chunks the client sends until the message is complete; a message
    // still unended when the script asks for something else has lost its
    // client.
    int DoRead(int nSize, const CParse& parse) {
        // Starts with what earlier reads left over. With GREETING, CONNECT_IPV4 and "GET /" in one
        // chunk of 18 bytes, the greeting takes 3, the request takes 10 from the rest without a
        // Read row, and 5 remain for the relay.
        Bytes buffer = m_Unread;
        // Captures the buffer by reference, so the count is worked out anew after each insertion.
        // It is capped at nSize, the room that the session offered, and the parser is not shown
        // bytes beyond that.
        const auto count = [&buffer, nSize] {
            return static_cast<int>(std::min(buffer.size(), static_cast<size_t>(nSize)));
        };
        // Parsed once before a chunk is taken: a message that is already whole must not use up a
        // Read row, or the client would seem to have sent the next one too early.
        CParseResult result = parse(buffer.data(), count());
        while (result.m_State == CParseResult::NEED_MORE && m_nNext < m_Script.size() &&
               m_Script[m_nNext].eOp == EOp::Read) {
            const Bytes& chunk = m_Script[m_nNext++].bytes;
            buffer.insert(buffer.end(), chunk.begin(), chunk.end());
            // The parser is given the message from its beginning again with more bytes, not just
            // the new chunk, so it needs no memory of the previous attempt.
            result = parse(buffer.data(), count());
        }
        // A malformed message and one that the client did not finish end alike for the session, as
        // a failed read. The bytes are kept, nothing having been consumed.
        if (result.m_State != CParseResult::COMPLETE) {
            m_Unread = buffer;
            return READ_FAILED;
        }
        // Drops just the bytes of this message. Losing the rest would break clients that send the
        // next message, or their first data, without waiting for the reply.
        m_Unread.assign(buffer.begin() + result.m_nConsumed, buffer.end());
        return OK;
    }

    int DoWrite(const BYTE* pData, int nLength) {
        // The bytes are copied because the buffer belongs to the session, which may use it again
        // for the next reply.
        const Bytes sent(pData, pData + nLength);
        m_Writes.push_back(sent);
        // Recorded before the row is taken, so that an unexpected send is visible too. Only the
        // kind is matched here; PlayCase compares the bytes with the script.
        const CStep* pStep = Take(EOp::Write);
        return pStep != nullptr ? pStep->nResult : 1;
    }

    int DoResolve(const std::string& sHost, const std::string& sService,
                  CAddressList& destinations) {
        const CStep* pStep = Take(EOp::Resolve);
        if (pStep == nullptr) {
            return 1;
        }
        // A lookup of the wrong name is noted, and the scripted answer is given all the same, so
        // that the rest of the session can still be compared.
        if (sHost != pStep->sText) {
            m_Mismatches.push_back("looked up " + sHost + " for " + pStep->sText);
        }
        // On failure the list is left as the session passed it.
        if (pStep->nResult != OK) {
            return pStep->nResult;
        }
        addrinfo hints{};
        // With these flags the address and the port must be numeric, so the lookup asks no name
        // server and the test does not depend on the network. A host name as sAddress would make
        // the row fail.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        return destinations.Resolve(pStep->sAddress.c_str(), sService.c_str(), hints);
    }

    int DoConnect(const CAddressList& destinations) {
        // Set before the row is taken and whatever its result, because WatchOnward asks whether a
        // connect was tried, not whether it succeeded.
        m_bConnectTried = true;
        // A session that went on to connect after a lookup without addresses would be noted here.
        if (destinations.GetFirst() == nullptr) {
            m_Mismatches.push_back("a connect to no address");
        }
        const CStep* pStep = Take(EOp::Connect);
        if (pStep == nullptr) {
            return 1;
        }
        // Stored at completion, so BoundAddress gives zeros until the connect has ended and the
        // row's address from then on.
        m_Bound = pStep->bound;
        m_bUnwatched = pStep->bUnwatched;
        return pStep->nResult;
    }

    int DoRelay() {
        const CStep* pStep = Take(EOp::Relay);
        // The comparison covers the order and the number of the bytes: one lost from the client's
        // first data, or one of the request left in front of it, is noted.
        if (pStep != nullptr && m_Unread != pStep->bytes) {
            m_Mismatches.push_back("the relay found other bytes unread");
        }
        return OK;
    }

    std::vector<CStep> m_Script;
    size_t m_nNext = 0;
    bool m_bPending;
    std::function<int()> m_Pending;
    // The client's bytes beyond the last complete message. It carries them from one read to the
    // next and at last to the relay.
    Bytes m_Unread;
    bool m_bConnectTried = false;
    bool m_bUnwatched = false;
    sockaddr_in6 m_Bound{};
};

// The rows that use this rest on the defaults of CSocksServerSettings: method 0 is accepted and
// SOCKS 4 CONNECT is served, while BIND and UDP ASSOCIATE are refused. A changed default shows up
// in those rows.
void NoChange(CSocksServerSettings&) {}

void UserBob(CSocksServerSettings& settings) {
    settings.m_Username = "bob";
    settings.m_Password = "Secret";
}

void OnlyUserBob(CSocksServerSettings& settings) {
    UserBob(settings);
    // With method 0 switched off, a client that offers just that one gets 0xFF, as in
    // AnonymousNotAllowed.
    settings.m_AnonymousAuthentication = false;
}

// Alice of a users file, with a cheap hash; bob of the INI as well.
void FileUserAlice(CSocksServerSettings& settings) {
    UserBob(settings);
    CPasswordHash hash;
    hash.Make("Wonder", 1000);
    auto pUsers = std::make_shared<CUserStore>();
    int nLine = 0;
    std::string sWhy;
    // One line of the users file is the name, a colon and the hash's text. The hash is made afresh
    // here, so the test does not depend on a stored one.
    pUsers->Parse("alice:" + hash.GetText() + "\n", nLine, sWhy);
    settings.m_pUsers = std::move(pUsers);
}

// A zero byte in the INI's password as in the client's.
void ZeroBytePassword(CSocksServerSettings& settings) {
    settings.m_Username = "bob";
    // The length has to be given: built from the literal alone the string would end at the zero
    // byte and hold "Sec", 3 bytes instead of 7, and the row would no longer test what its name
    // says.
    settings.m_Password = std::string("Sec\0ret", 7);
}

void Socks4a(CSocksServerSettings& settings) {
    settings.m_Socks4a = true;
}

void DenyLoopback(CSocksServerSettings& settings) {
    std::string sBad;
    // Rows with this setting still expect the lookup: the rule is applied to the address found and
    // not to the text of the request, so a name that leads to a denied address can be refused as
    // well.
    settings.m_DenyDestinations.Parse("127.0.0.0/8", true, sBad);
}

void AnonymousOnly(CSocksServerSettings& settings) {
    // The user is set on purpose. Method 2 is then refused because of the switch below and not for
    // want of a user to log in as.
    UserBob(settings);
    settings.m_UsernamePasswordAuthentication = false;
}

void UdpAndBind(CSocksServerSettings& settings) {
    settings.m_UdpAssociate = true;
    settings.m_Bind = true;
}

// One session as a table row: the settings, the script and the lines that must be logged. The
// script is both the input and the expected output, since PlayCase draws the expected replies from
// its Write rows.
struct SessionCase {
    const char* pszName;
    void (*pConfigure)(CSocksServerSettings&);
    std::vector<CStep> script;
    std::vector<std::string> lines;
};

// The constants from here on are built from one another. Within one source file they are
// initialised from top to bottom, so a constant has to stand below those that it uses.
const std::string ACCEPTING = "Accepting client connection from 127.0.0.1";
const Bytes GREETING = {5, 1, 0};
const Bytes NO_AUTHENTICATION = {5, 0};
const Bytes CONNECT_IPV4 = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
// Without a socket the bound address is all zeros.
const Bytes SUCCEEDED = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes SOCKS4_CONNECT = {4, 1, 0, 80, 127, 0, 0, 1, 'u', 0};
// The port and address of a plain SOCKS 4 grant stay zero even when the bound address is known, as
// Socks4GrantNamesNoAddress shows; the grant of a SOCKS 4a request does carry them.
const Bytes GRANTED = {0, 90, 0, 0, 0, 0, 0, 0};
const Bytes REJECTED = {0, 91, 0, 0, 0, 0, 0, 0};

std::string Relayed(const char* pszVersion, const std::string& sRemote) {
    // The client's port 50000 is the one that ClientAddress gives. The two have to be changed
    // together.
    return std::string(pszVersion) + ": 127.0.0.1:50000 - " + sRemote;
}

std::vector<std::string> RelayLines(const char* pszVersion, const std::string& sRemote) {
    // The lines are compared as whole strings, so the spelling has to be exactly that of the
    // session's log text.
    return {ACCEPTING, "Begining " + Relayed(pszVersion, sRemote),
            "Ending " + Relayed(pszVersion, sRemote)};
}

std::string FailedToConnect(const std::string& sRemote) {
    return "CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
           "client:127.0.0.1, remote host:" +
           sRemote;
}

Bytes Login(const std::string& sUser, const std::string& sPassword) {
    // The two lengths are one byte each, so a name or password longer than 255 would be cut to a
    // wrong length. Login("bob", "Secret") is 1 + 1 + 3 + 1 + 6 = 12 bytes, which is where the
    // splits at 1, 5 and 12 come from.
    return Bytes{1, static_cast<uint8_t>(sUser.size())} + BytesOf(sUser) +
           Bytes{static_cast<uint8_t>(sPassword.size())} + BytesOf(sPassword);
}

Bytes Split(const Bytes& bytes, size_t nFrom, size_t nTo) {
    // The range is half open: Split(x, 0, 4) and Split(x, 4, 9) join without a gap or an overlap.
    // Both ends must lie within the bytes.
    return Bytes(bytes.begin() + static_cast<long>(nFrom), bytes.begin() + static_cast<long>(nTo));
}

// PROXY protocol headers as a balancer sends them for the client
// 192.0.2.7:40000 (or 2001:db8::7) that reached it on port 1080.
const Bytes V2_SIGNATURE(PROXY_V2_SIGNATURE, PROXY_V2_SIGNATURE + PROXY_V2_SIGNATURE_LENGTH);
// 0x21 is version 2 with the command PROXY and 0x11 is TCP over IPv4. The length 12 covers two
// addresses of 4 bytes and two ports of 2, so the header is 28 bytes long. The ports are 0x9C40 =
// 40000 and 0x0438 = 1080.
const Bytes V2_IPV4 = V2_SIGNATURE + Bytes{0x21, 0x11, 0, 12, 192, 0, 2, 7, 127, 0, 0, 1} +
                      Bytes{0x9C, 0x40, 0x04, 0x38};
// The length is 36 here: two addresses of 16 bytes and two ports of 2. The destination is ::1,
// written as 15 zero bytes and a 1, which the ports follow.
const Bytes V2_IPV6 = V2_SIGNATURE + Bytes{0x21, 0x21, 0, 36} +
                      Bytes{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7} +
                      Bytes(15, 0) + Bytes{1, 0x9C, 0x40, 0x04, 0x38};
// The command LOCAL, with no address block and length 0. It names no client, so the session has to
// go on with the address of the connection itself.
const Bytes V2_LOCAL = V2_SIGNATURE + Bytes{0x20, 0x00, 0, 0};
const Bytes V1_TCP4 = BytesOf("PROXY TCP4 192.0.2.7 127.0.0.1 40000 1080\r\n");
const Bytes V1_UNKNOWN = BytesOf("PROXY UNKNOWN\r\n");
const std::string NAMED = "192.0.2.7:40000";
// The address that ClientAddress gives, as AdmitClient writes it. Rows whose header names no
// client expect this one to be admitted.
const std::string BALANCER = "127.0.0.1:50000";
// A client's IPv6 address is written with dots between its groups, unlike the colons of a
// requested destination in IPV6_TEXT. The admission adds the port after a colon.
const std::string NAMED_IPV6_TEXT = "2001.0DB8.0000.0000.0000.0000.0000.0007";

std::vector<std::string> NamedRelayLines(const std::string& sClient) {
    const std::string sRelayed = "SOCKS5: " + sClient + ":40000 - 127.0.0.1:80";
    return {"Accepting client connection from " + sClient, "Begining " + sRelayed,
            "Ending " + sRelayed};
}

// What the client behind the balancer asks once its header is in: a
// SOCKS 5 CONNECT to 127.0.0.1:80, relayed.
std::vector<CStep> ThenRelayed(std::vector<CStep> steps, bool bGreetingRead = false) {
    // When the greeting came in the same chunk as the header, a Read row for it must not be added:
    // the session would already be sending its reply while the script still stood at that row.
    if (!bGreetingRead) {
        steps.push_back(Read(GREETING));
    }
    for (const CStep& step :
         {Write(NO_AUTHENTICATION), Read(CONNECT_IPV4), Resolve("127.0.0.1", "127.0.0.1"),
          Connect(), Write(SUCCEEDED), Relay()}) {
        steps.push_back(step);
    }
    return steps;
}

// One line serves for a header that is missing, cut short or malformed. Such a client gets no
// reply, and no accepting line comes before it.
const std::string NO_HEADER =
    "CSocksClient::SetupInboundDetails, Dropping client connection as it did not begin with a "
    "valid PROXY protocol header, client:127.0.0.1";

// The last two bytes are the port: 1 * 256 + 187 = 443.
const Bytes IPV6_REQUEST = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187};
const std::string IPV6_TEXT = "0000:0000:0000:0000:0000:0000:0000:0001";
// The byte after the address type is the length of the name, 12 for "example.test", and the port
// 443 follows.
const Bytes NAME_REQUEST = Bytes{5, 1, 0, 3, 12} + BytesOf("example.test") + Bytes{1, 187};
// The onward socket's local addresses that the replies name.
const sockaddr_in6 BOUND_IPV4 = Address("10.1.2.3", 4567);
const Bytes BOUND_IPV4_REPLY = {5, 0, 0, 1, 10, 1, 2, 3, 0x11, 0xD7};
const sockaddr_in6 BOUND_IPV6 = Address("2001:db8::5", 443);
const Bytes BOUND_IPV6_REPLY = {5, 0, 0, 4, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0,
                                0, 0, 0, 0, 0,    0,    0,    0,    5, 1, 187};

// The reply to CONNECT_IPV4 whose connect fails with nError: REP nReply.
SessionCase ConnectFailure(const char* pszName, int nError, uint8_t nReply) {
    // The reply keeps the IPv4 form of the request with a zero address and port. Only the code
    // tells the client why it failed, so nReply is what such a row is about.
    return {pszName,
            NoChange,
            {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
             Resolve("127.0.0.1", "127.0.0.1"), Connect(nError),
             Write({5, nReply, 0, 1, 0, 0, 0, 0, 0, 0})},
            {ACCEPTING, FailedToConnect("127.0.0.1:80")}};
}

SessionCase Socks4ConnectFailure(const char* pszName, int nError) {
    // SOCKS 4 has no code for the cause: whatever nError is, the reply is the same REJECTED, and
    // the log line does not show the difference either.
    return {
        pszName,
        NoChange,
        {Read(SOCKS4_CONNECT), Resolve("127.0.0.1", "127.0.0.1"), Connect(nError), Write(REJECTED)},
        {ACCEPTING, FailedToConnect("127.0.0.1:80")}};
}

// A SOCKS 4 command other than CONNECT, BIND off: CD 91 without a connect.
SessionCase Socks4Command(const char* pszName, uint8_t nCommand) {
    // The script has no lookup, so a session that resolved the address before judging the command
    // would be noted as a mismatch.
    return {pszName,
            NoChange,
            {Read({4, nCommand, 0, 80, 127, 0, 0, 1, 0}), Write(REJECTED)},
            {ACCEPTING, FormatText("CSocksClient::HandleClient, Socks 4 command %d is not "
                                   "supported, client:127.0.0.1",
                                   nCommand)}};
}

const std::string WATCH_FAILED = FormatText(
    "CSocksClient::SetupOutboundDetails, Failed in call to WSAEventSelect on the internet "
    "socket, error:%u, client:127.0.0.1",
    static_cast<unsigned>(WATCH_ERROR));

// A greeting that offers methods in the client's order, answered with the
// first the settings allow.
SessionCase MethodChoice(const char* pszName, void (*pConfigure)(CSocksServerSettings&),
                         const Bytes& offered, uint8_t nChosen) {
    // The number of methods comes from the list itself. An empty list gives the greeting {5, 0},
    // which is complete at 2 bytes and must be answered with 0xFF.
    const Bytes greeting = Bytes{5, static_cast<uint8_t>(offered.size())} + offered;
    // 0xFF is the answer when no offered method is allowed. The session ends after it, so the
    // script has no further read.
    if (nChosen == 0xFF) {
        return {pszName,
                pConfigure,
                {Read(greeting), Write({5, 0xFF})},
                {ACCEPTING,
                 "CSocksClient::DoSocks5Negotiation, client did not provide any acceptable "
                 "authentication methods, client:127.0.0.1"}};
    }
    std::vector<CStep> script = {Read(greeting), Write({5, nChosen})};
    // Method 2 puts a login between the choice and the request; with method 0 the request follows
    // at once.
    if (nChosen == 2) {
        script.insert(script.end(), {Read(Login("bob", "Secret")), Write({1, 0})});
    }
    script.insert(script.end(), {Read(CONNECT_IPV4), Resolve("127.0.0.1", "127.0.0.1"), Connect(),
                                 Write(SUCCEEDED), Relay()});
    return {pszName, pConfigure, script, RelayLines("SOCKS5", "127.0.0.1:80")};
}

// Several rows differ by who fails. A name that the lookup does not find gets reply 1, because the
// session goes on to WatchOnward, which fails without a connect; the same error given by the
// connect gets reply 4. An interrupted connect, WSAEINTR, gets no reply at all, so its script ends
// at the Connect row.
std::vector<SessionCase> Cases() {
    // The Work rows show when a password costs a hash. With a users file, alice right or wrong and
    // the unknown carol each cost one, so a missing user takes the same steps as a wrong password.
    // Bob's right password from the INI costs none. Without a users file no login has a Work row.
    return {
        {"Socks5ByIPv4",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), Connect(), Write(SUCCEEDED), Relay()},
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"Socks5ByIPv6",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(IPV6_REQUEST), Resolve(IPV6_TEXT, "::1"),
          Connect(), Write(SUCCEEDED), Relay()},
         RelayLines("SOCKS5", IPV6_TEXT + ":443")},
        {"Socks5ByName",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(NAME_REQUEST),
          Resolve("example.test", "192.0.2.10"), Connect(), Write(SUCCEEDED), Relay()},
         RelayLines("SOCKS5", "example.test:443")},
        {"Socks5UnresolvableName",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(NAME_REQUEST),
          Resolve("example.test", "", WSAHOST_NOT_FOUND),
          Write(Bytes{5, 1, 0, 3, 12} + BytesOf("example.test") + Bytes{1, 187})},
         {ACCEPTING, FailedToConnect("example.test:443"),
          FormatText("CSocksClient::SetupOutboundDetails, Failed in call to WSAEventSelect on "
                     "the internet socket, error:%u, client:127.0.0.1",
                     static_cast<unsigned>(WATCH_ERROR))}},
        {"UserAndPasswordRight",
         UserBob,
         {Read({5, 1, 2}), Write({5, 2}), Read(Login("bob", "Secret")), Write({1, 0}),
          Read(CONNECT_IPV4), Resolve("127.0.0.1", "127.0.0.1"), Connect(), Write(SUCCEEDED),
          Relay()},
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"UserAndPasswordWrong",
         UserBob,
         {Read({5, 1, 2}), Write({5, 2}), Read(Login("bob", "secret")), Write({1, 1})},
         {ACCEPTING,
          "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication "
          "from , User:bob, client:127.0.0.1"}},
        {"FileUserRight",
         FileUserAlice,
         {Read({5, 1, 2}), Write({5, 2}), Read(Login("alice", "Wonder")), Work(), Write({1, 0}),
          Read(CONNECT_IPV4), Resolve("127.0.0.1", "127.0.0.1"), Connect(), Write(SUCCEEDED),
          Relay()},
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"FileUserWrong",
         FileUserAlice,
         {Read({5, 1, 2}), Write({5, 2}), Read(Login("alice", "wonder")), Work(), Write({1, 1})},
         {ACCEPTING,
          "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication "
          "from , User:alice, client:127.0.0.1"}},
        {"UnknownUserCostsAHashToo",
         FileUserAlice,
         {Read({5, 1, 2}), Write({5, 2}), Read(Login("carol", "Wonder")), Work(), Write({1, 1})},
         {ACCEPTING,
          "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication "
          "from , User:carol, client:127.0.0.1"}},
        {"IniUserBesideTheFileNeedsNoHash",
         FileUserAlice,
         {Read({5, 1, 2}), Write({5, 2}), Read(Login("bob", "Secret")), Write({1, 0}),
          Read(CONNECT_IPV4), Resolve("127.0.0.1", "127.0.0.1"), Connect(), Write(SUCCEEDED),
          Relay()},
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"ZeroByteInThePasswordNeverMatches",
         ZeroBytePassword,
         {Read({5, 1, 2}), Write({5, 2}), Read(Login("bob", std::string("Sec\0ret", 7))),
          Write({1, 1})},
         {ACCEPTING,
          "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication "
          "from , User:bob, client:127.0.0.1"}},
        {"NoAcceptableMethod",
         OnlyUserBob,
         {Read({5, 2, 0, 1}), Write({5, 0xFF})},
         {ACCEPTING,
          "CSocksClient::DoSocks5Negotiation, client did not provide any acceptable "
          "authentication methods, client:127.0.0.1"}},
        {"Socks4",
         NoChange,
         {Read(SOCKS4_CONNECT), Resolve("127.0.0.1", "127.0.0.1"), Connect(), Write(GRANTED),
          Relay()},
         RelayLines("SOCKS4", "127.0.0.1:80")},
        {"Socks4a",
         Socks4a,
         {Read({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h', 'o'}), Read(BytesOf("st") + Bytes{0}),
          Resolve("host", "192.0.2.20"), Connect(), Write(GRANTED), Relay()},
         RelayLines("SOCKS4", "host:80")},
        {"Socks5UnsupportedCommand",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read({5, 9, 0, 1, 127, 0, 0, 1, 0, 80}),
          Write({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING,
          "CSocksClient::DoSocks5Negotiation, Sending Socks5 response packet (invalid command "
          "type), client:127.0.0.1"}},
        {"Socks4UnsupportedCommand",
         NoChange,
         {Read({4, 2, 0, 80, 127, 0, 0, 1, 0}), Write(REJECTED)},
         {ACCEPTING,
          "CSocksClient::HandleClient, Socks 4 command 2 is not supported, client:127.0.0.1"}},
        {"Socks5Refused",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), Connect(WSAECONNREFUSED),
          Write({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING, FailedToConnect("127.0.0.1:80")}},
        {"Socks5NetworkUnreachable",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), Connect(WSAENETUNREACH),
          Write({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING, FailedToConnect("127.0.0.1:80")}},
        {"Socks5TimedOut",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), Connect(WSAETIMEDOUT),
          Write({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING, FailedToConnect("127.0.0.1:80")}},
        {"Socks4Refused",
         NoChange,
         {Read(SOCKS4_CONNECT), Resolve("127.0.0.1", "127.0.0.1"), Connect(WSAECONNREFUSED),
          Write(REJECTED)},
         {ACCEPTING, FailedToConnect("127.0.0.1:80")}},
        {"StopWhileConnectingSendsNoReply",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), Connect(WSAEINTR)},
         {ACCEPTING, FailedToConnect("127.0.0.1:80")}},
        {"DestinationRulesRefuse",
         DenyLoopback,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), Write({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING,
          "CSocksClient::SetupOutboundDetails, Refusing a connection not allowed by the "
          "destination rules, client:127.0.0.1, remote host:127.0.0.1:80"}},
        {"MessagesSplitOverManyReads",
         UserBob,
         {Read({5}), Read({1}), Read({2}), Write({5, 2}), Read(Split(Login("bob", "Secret"), 0, 1)),
          Read(Split(Login("bob", "Secret"), 1, 5)), Read(Split(Login("bob", "Secret"), 5, 12)),
          Write({1, 0}), Read(Split(CONNECT_IPV4, 0, 4)), Read(Split(CONNECT_IPV4, 4, 9)),
          Read(Split(CONNECT_IPV4, 9, 10)), Resolve("127.0.0.1", "127.0.0.1"), Connect(),
          Write(SUCCEEDED), Relay()},
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"BytesAfterTheRequestAreKeptForTheRelay",
         NoChange,
         {Read(GREETING + CONNECT_IPV4 + BytesOf("GET /")), Write(NO_AUTHENTICATION),
          Resolve("127.0.0.1", "127.0.0.1"), Connect(), Write(SUCCEEDED), Relay(BytesOf("GET /"))},
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"Socks4BytesAfterTheRequestAreKeptForTheRelay",
         NoChange,
         {Read(SOCKS4_CONNECT + BytesOf("hello")), Resolve("127.0.0.1", "127.0.0.1"), Connect(),
          Write(GRANTED), Relay(BytesOf("hello"))},
         RelayLines("SOCKS4", "127.0.0.1:80")},
        {"ClientGoneBeforeTheRequest",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read({5, 1, 0, 3, 9, 'l', 'o'})},
         {ACCEPTING,
          "CSocksClient::DoSocks5Negotiation, Failed to read request details from client, "
          "client:127.0.0.1"}},
        {"UdpAssociateIsServed",
         UdpAndBind,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
          Serve(EOp::ServeUdpAssociate)},
         {ACCEPTING}},
        {"BindIsServed",
         UdpAndBind,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
          Serve(EOp::ServeBind)},
         {ACCEPTING}},
        // Not from a balancer: a header is no SOCKS message, and names nobody.
        {"TextProxyHeaderFromAClientIsNoGreeting",
         NoChange,
         {Read(V1_TCP4 + GREETING)},
         {ACCEPTING,
          "CSocksClient::SetupInboundDetails, Failed to read connection request from client, "
          "client:127.0.0.1"}},
        {"BinaryProxyHeaderFromAClientIsNoGreeting",
         NoChange,
         {Read(V2_IPV4 + GREETING)},
         {ACCEPTING,
          "CSocksClient::SetupInboundDetails, Failed to read connection request from client, "
          "client:127.0.0.1"}},
        // BND.ADDR and BND.PORT: the onward socket's local address, in its
        // own family, also for a request by name.
        {"Socks5SuccessNamesTheBoundIPv4Address",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), ConnectFrom(BOUND_IPV4), Write(BOUND_IPV4_REPLY),
          Relay()},
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"Socks5SuccessByNameNamesTheBoundAddress",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(NAME_REQUEST),
          Resolve("example.test", "192.0.2.10"), ConnectFrom(BOUND_IPV4), Write(BOUND_IPV4_REPLY),
          Relay()},
         RelayLines("SOCKS5", "example.test:443")},
        {"Socks5SuccessNamesTheBoundIPv6Address",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(NAME_REQUEST),
          Resolve("example.test", "2001:db8::7"), ConnectFrom(BOUND_IPV6), Write(BOUND_IPV6_REPLY),
          Relay()},
         RelayLines("SOCKS5", "example.test:443")},
        {"Socks4aGrantNamesTheBoundAddress",
         Socks4a,
         {Read({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h', 'o', 's', 't', 0}),
          Resolve("host", "192.0.2.20"), ConnectFrom(BOUND_IPV4),
          Write({0, 90, 0x11, 0xD7, 10, 1, 2, 3}), Relay()},
         RelayLines("SOCKS4", "host:80")},
        {"Socks4GrantNamesNoAddress",
         NoChange,
         {Read(SOCKS4_CONNECT), Resolve("127.0.0.1", "127.0.0.1"), ConnectFrom(BOUND_IPV4),
          Write(GRANTED), Relay()},
         RelayLines("SOCKS4", "127.0.0.1:80")},
        // The reply code of each outcome of the onward connection.
        {"UnwatchableSocketGetsReply1",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(CONNECT_IPV4),
          Resolve("127.0.0.1", "127.0.0.1"), ConnectUnwatched(),
          Write({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING, WATCH_FAILED}},
        ConnectFailure("NotAllowedGetsReply2", WSAEACCES, 2),
        ConnectFailure("HostUnreachableGetsReply4", WSAEHOSTUNREACH, 4),
        ConnectFailure("NameNotFoundGetsReply4", WSAHOST_NOT_FOUND, 4),
        {"Socks4UnwatchableSocketGetsCD91",
         NoChange,
         {Read(SOCKS4_CONNECT), Resolve("127.0.0.1", "127.0.0.1"), ConnectUnwatched(),
          Write(REJECTED)},
         {ACCEPTING, WATCH_FAILED}},
        Socks4ConnectFailure("Socks4NotAllowedGetsCD91", WSAEACCES),
        Socks4ConnectFailure("Socks4NetworkUnreachableGetsCD91", WSAENETUNREACH),
        Socks4ConnectFailure("Socks4HostUnreachableGetsCD91", WSAEHOSTUNREACH),
        Socks4ConnectFailure("Socks4TimedOutGetsCD91", WSAETIMEDOUT),
        Socks4ConnectFailure("Socks4NameNotFoundGetsCD91", WSAHOST_NOT_FOUND),
        // A failure reply keeps the request's form.
        {"Socks5NameFailureRepeatsTheNameAndPort",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(NAME_REQUEST),
          Resolve("example.test", "192.0.2.10"), Connect(WSAECONNREFUSED),
          Write(Bytes{5, 5, 0, 3, 12} + BytesOf("example.test") + Bytes{1, 187})},
         {ACCEPTING, FailedToConnect("example.test:443")}},
        {"Socks5IPv6FailureGetsZeros",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read(IPV6_REQUEST), Resolve(IPV6_TEXT, "::1"),
          Connect(WSAECONNREFUSED), Write(Bytes{5, 5, 0, 4} + Bytes(18, 0))},
         {ACCEPTING, FailedToConnect(IPV6_TEXT + ":443")}},
        {"BindOffGetsReply7InTheRequestsForm",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
          Write({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING,
          "CSocksClient::DoSocks5Negotiation, Sending Socks5 response packet (invalid command "
          "type), client:127.0.0.1"}},
        {"UdpAssociateOffByNameGetsReply7RepeatingTheName",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION),
          Read(Bytes{5, 3, 0, 3, 4} + BytesOf("host") + Bytes{0x12, 0x34}),
          Write(Bytes{5, 7, 0, 3, 4} + BytesOf("host") + Bytes{0x12, 0x34})},
         {ACCEPTING,
          "CSocksClient::DoSocks5Negotiation, Sending Socks5 response packet (invalid command "
          "type), client:127.0.0.1"}},
        // The lookup's failure, its name shown printably on one line.
        {"UnresolvableNameGetsReply1AndBothLines",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION),
          Read(Bytes{5, 1, 0, 3, 12} + BytesOf("no such\nhost") + Bytes{0, 80}),
          Resolve("no such\nhost", "", WSAHOST_NOT_FOUND),
          Write(Bytes{5, 1, 0, 3, 12} + BytesOf("no such\nhost") + Bytes{0, 80})},
         {ACCEPTING, FailedToConnect("no such\\x0Ahost:80"), WATCH_FAILED}},
        {"TheServerItselfIsRefused",
         NoChange,
         {Read(GREETING), Write(NO_AUTHENTICATION), Read({5, 1, 0, 1, 127, 0, 0, 1, 4, 56}),
          Resolve("127.0.0.1", "127.0.0.1"), Write({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
         {ACCEPTING,
          "CSocksClient::SetupOutboundDetails, Refusing a connection to the server itself, "
          "client:127.0.0.1, remote host:127.0.0.1:1080"}},
        Socks4Command("Socks4Command0IsRefused", 0),
        Socks4Command("Socks4Command3IsRefused", 3),
        Socks4Command("Socks4Command9IsRefused", 9),
        Socks4Command("Socks4Command255IsRefused", 255),
        // The first method the settings allow, in the client's order.
        MethodChoice("AnonymousFirstInTheClientsOrder", UserBob, {0, 2}, 0),
        MethodChoice("UserFirstInTheClientsOrder", UserBob, {2, 0}, 2),
        MethodChoice("OnlyAnUnknownMethod", UserBob, {1}, 0xFF),
        MethodChoice("NoMethodAtAll", UserBob, {}, 0xFF),
        MethodChoice("AnonymousNotAllowed", OnlyUserBob, {0}, 0xFF),
        MethodChoice("UserNotAllowed", AnonymousOnly, {3, 2, 0}, 0),
    };
}

// Sessions of connections from a balancer, which begin with its header.
std::vector<SessionCase> ProxyHeaderCases() {
    // HeaderOverManyReads cuts inside the signature at 5 and between the two length bytes at 15.
    // In the row with TLVs the length 19 is 12 for the addresses and 7 for one TLV: a type, two
    // length bytes and 4 of value. Admission comes before the accepting line and before the first
    // reply, so a refused client gets neither.
    return {
        {"BinaryHeaderNamesTheClient", NoChange, ThenRelayed({Read(V2_IPV4), Admit(NAMED)}),
         NamedRelayLines("192.0.2.7")},
        {"BinaryHeaderOfAnIPv6Client", NoChange,
         ThenRelayed({Read(V2_IPV6), Admit(NAMED_IPV6_TEXT + ":40000")}),
         NamedRelayLines(NAMED_IPV6_TEXT)},
        {"TextHeaderAndGreetingInOneRead", NoChange,
         ThenRelayed({Read(V1_TCP4 + GREETING), Admit(NAMED)}, true), NamedRelayLines("192.0.2.7")},
        {"HeaderOverManyReads", NoChange,
         ThenRelayed({Read(Split(V2_IPV4, 0, 5)), Read(Split(V2_IPV4, 5, 15)),
                      Read(Split(V2_IPV4, 15, 28)), Admit(NAMED)}),
         NamedRelayLines("192.0.2.7")},
        {"TlvsAfterTheAddressesAreSkipped", NoChange,
         ThenRelayed({Read(V2_SIGNATURE + Bytes{0x21, 0x11, 0, 19} + Split(V2_IPV4, 16, 28) +
                           Bytes{0x04, 0, 4, 1, 2, 3, 4} + GREETING),
                      Admit(NAMED)},
                     true),
         NamedRelayLines("192.0.2.7")},
        {"LocalIsServedAsTheBalancer", NoChange, ThenRelayed({Read(V2_LOCAL), Admit(BALANCER)}),
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"UnknownIsServedAsTheBalancer", NoChange, ThenRelayed({Read(V1_UNKNOWN), Admit(BALANCER)}),
         RelayLines("SOCKS5", "127.0.0.1:80")},
        {"Socks4AfterTheHeader",
         NoChange,
         {Read(V1_TCP4 + SOCKS4_CONNECT + BytesOf("hello")), Admit(NAMED),
          Resolve("127.0.0.1", "127.0.0.1"), Connect(), Write(GRANTED), Relay(BytesOf("hello"))},
         {"Accepting client connection from 192.0.2.7",
          "Begining SOCKS4: 192.0.2.7:40000 - 127.0.0.1:80",
          "Ending SOCKS4: 192.0.2.7:40000 - 127.0.0.1:80"}},
        {"ClientNotInAllowClientsIsClosed",
         NoChange,
         {Read(V2_IPV4 + GREETING), Admit(NAMED, "not in AllowClients")},
         {"CSocksServer::AcceptConnection, Refusing client:192.0.2.7, not in AllowClients"}},
        {"ClientOverItsLimitIsClosed",
         NoChange,
         {Read(V2_IPV4), Admit(NAMED, "MaxClientsPerAddress reached")},
         {"CSocksServer::AcceptConnection, Refusing client:192.0.2.7, MaxClientsPerAddress "
          "reached"}},
        {"GreetingWithoutHeaderIsClosed", NoChange, {Read(GREETING)}, {NO_HEADER}},
        {"HeaderCutShortIsClosed", NoChange, {Read(Split(V2_IPV4, 0, 20))}, {NO_HEADER}},
        {"MalformedTextHeaderIsClosed",
         NoChange,
         {Read(BytesOf("PROXY TCP4 192.0.2.7 127.0.0.1 40000\r\n"))},
         {NO_HEADER}},
        {"UdpAssociateAfterTheHeaderIsServed",
         UdpAndBind,
         {Read(V2_IPV4 + GREETING), Admit(NAMED), Write(NO_AUTHENTICATION),
          Read({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), Serve(EOp::ServeUdpAssociate)},
         {"Accepting client connection from 192.0.2.7"}},
    };
}

// One row together with the way its operations end. The case is copied, so a parameter does not
// depend on the table it came from.
struct SessionParam {
    SessionCase c;
    bool bPending;
};

// GoogleTest finds this by its name and the argument's type and uses it to show the parameter of a
// failed test, in place of a dump of the structure's bytes.
void PrintTo(const SessionParam& param, std::ostream* pStream) {
    *pStream << param.c.pszName << (param.bPending ? ", pending" : ", at once");
}

std::vector<SessionParam> Params(const std::vector<SessionCase>& cases) {
    std::vector<SessionParam> params;
    // Doubles the table: a row becomes two tests, at once first and then pending, with the same
    // expected bytes and lines.
    for (const SessionCase& c : cases) {
        params.push_back({c, false});
        params.push_back({c, true});
    }
    return params;
}

sockaddr_in ClientAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is part of the expected lines: Relayed and BALANCER repeat 50000 as text.
    address.sin_port = htons(50000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Runs the session to its end: at once, or one completion at a time.
int RunSession(CSocksSession& session, CScriptedIo& io, bool bPending, int& nPendings) {
    // At once, the session has ended when Start returns. Pending, Start stops at the first
    // operation and the loop below carries the session on.
    int nResult = session.Start();
    nPendings = 0;
    // The bound of 100 turns a session that does not end into a failed test instead of a hang,
    // since PENDING is then returned where the callers expect OK. In the run at once the loop is
    // not entered, so a PENDING there fails as well.
    for (int i = 0; bPending && nResult == PENDING && i < 100; ++i) {
        ++nPendings;
        // The operation is done first and its result is then handed to the session, which goes on
        // to its next operation or its end.
        nResult = session.OnIoComplete(io.CompletePending());
    }
    return nResult;
}

// One row of a table, from a client or, bProxyHeader, from a balancer.
void PlayCase(const SessionParam& param, bool bProxyHeader) {
    const SessionCase& c = param.c;
    const bool bPending = param.bPending;
    CSocksServerSettings settings;
    c.pConfigure(settings);
    CTestErrorSink sink;
    CScriptedIo io(c.script, bPending);
    const sockaddr_in address = ClientAddress();
    CLoginGuard logins;
    // Declared last, so the session is destroyed before the settings, sink, guard and driver that
    // it was given.
    CSocksSession session(settings, sink, logins, reinterpret_cast<const sockaddr*>(&address), io);
    if (bProxyHeader) {
        // Called before Start, so that the session's first read is for the header and not for a
        // SOCKS message.
        session.ExpectProxyHeader();
    }
    int nPendings = 0;
    // OK is also the result of a session that refused its client or lost it. What tells the
    // outcomes apart is the lines and the writes below.
    EXPECT_EQ(RunSession(session, io, bPending, nPendings), OK);
    EXPECT_TRUE(session.IsDone());
    EXPECT_EQ(io.m_Mismatches, std::vector<std::string>{});
    EXPECT_TRUE(io.AllPlayed());
    EXPECT_EQ(sink.Messages(), c.lines);
    // The replies are compared call by call: the same bytes sent in one piece instead of two would
    // fail too.
    std::vector<Bytes> expected;
    for (const CStep& step : c.script) {
        if (step.eOp == EOp::Write) {
            expected.push_back(step.bytes);
        }
    }
    EXPECT_EQ(io.m_Writes, expected);
    // Makes sure that the pending run did wait for something; without it a driver that answered at
    // once would pass both runs.
    if (bPending) {
        EXPECT_GT(nPendings, 0);
    }
}

std::string ParamName(const ::testing::TestParamInfo<SessionParam>& info) {
    // The suffix keeps the two tests of a row apart, as names within a suite must be unique.
    // GoogleTest takes letters, digits and underscores here, so pszName must hold no spaces or
    // punctuation.
    return std::string(info.param.c.pszName) + (info.param.bPending ? "_Pending" : "_AtOnce");
}

class SessionTableTest : public ::testing::TestWithParam<SessionParam> {};

TEST_P(SessionTableTest, GivesTheScriptedBytesAndLines) {
    PlayCase(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Tables, SessionTableTest, ::testing::ValuesIn(Params(Cases())), ParamName);

// A suite of its own because the rows need the header expected: played without it, they would fail
// at their first read, as the two rows for headers from a client show.
class ProxyHeaderSessionTest : public ::testing::TestWithParam<SessionParam> {};

TEST_P(ProxyHeaderSessionTest, GivesTheScriptedBytesAndLines) {
    PlayCase(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Tables, ProxyHeaderSessionTest,
                         ::testing::ValuesIn(Params(ProxyHeaderCases())), ParamName);

// A session whose PROXY header named a client serves its BIND for that
// client, whichever driver serves it.
TEST(SessionProxyHeaderTest, ServesABindForTheClientTheHeaderNamed) {
    CSocksServerSettings settings;
    UdpAndBind(settings);
    CTestErrorSink sink;
    // Written out and not put into the table, because the test looks at the session's own idea of
    // its client after it has ended, which PlayCase does not give access to.
    CScriptedIo io({Read(V2_IPV4 + GREETING), Admit(NAMED), Write(NO_AUTHENTICATION),
                    Read({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), Serve(EOp::ServeBind)},
                   true);
    const sockaddr_in address = ClientAddress();
    CLoginGuard logins;
    CSocksSession session(settings, sink, logins, reinterpret_cast<const sockaddr*>(&address), io);
    session.ExpectProxyHeader();
    int nResult = session.Start();
    // A smaller bound than in RunSession is enough for this short script; it serves the same end
    // of failing instead of hanging.
    for (int i = 0; nResult == PENDING && i < 10; ++i) {
        nResult = session.OnIoComplete(io.CompletePending());
    }
    EXPECT_EQ(nResult, OK);
    EXPECT_TRUE(session.IsDone());
    EXPECT_TRUE(io.AllPlayed());
    EXPECT_EQ(io.m_Mismatches, std::vector<std::string>{});
    EXPECT_EQ(session.ClientAddressText(), "192.0.2.7");
    EXPECT_EQ(session.ClientPort(), 40000);
}

// Logins of one client address that share the process's guard, each
// session run as its row says.
class LoginSeriesTest : public ::testing::TestWithParam<bool> {
  protected:
    std::vector<std::string> Run(const std::string& sUser, const std::string& sPassword,
                                 std::vector<CStep> script) {
        // New for each login, so the returned lines are those of this session alone. The settings
        // and the guard are members and carry over from one login to the next.
        CTestErrorSink sink;
        CScriptedIo io(std::move(script), GetParam());
        const sockaddr_in address = ClientAddress();
        CSocksSession session(m_Settings, sink, m_Logins,
                              reinterpret_cast<const sockaddr*>(&address), io);
        int nPendings = 0;
        // The login is added to the message because one test runs several sessions, and the line
        // number alone would not tell which of them failed.
        EXPECT_EQ(RunSession(session, io, GetParam(), nPendings), OK) << sUser << ":" << sPassword;
        EXPECT_EQ(io.m_Mismatches, std::vector<std::string>{}) << sUser << ":" << sPassword;
        EXPECT_TRUE(io.AllPlayed()) << sUser << ":" << sPassword;
        return sink.Messages();
    }
    std::vector<std::string> LogIn(const std::string& sUser, const std::string& sPassword,
                                   std::vector<CStep> after) {
        // The greeting offers method 2 alone, so the login cannot be passed over even where
        // anonymous clients are allowed.
        std::vector<CStep> script = {Read({5, 1, 2}), Write({5, 2}), Read(Login(sUser, sPassword))};
        script.insert(script.end(), after.begin(), after.end());
        return Run(sUser, sPassword, script);
    }

    CSocksServerSettings m_Settings;
    // Holds the failures and the verified logins between the sessions of a test. GoogleTest builds
    // a new fixture for each test, so a lockout does not reach into the next one.
    CLoginGuard m_Logins;
};

const std::string NOT_ALLOWED_BOB =
    "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication from , "
    "User:bob, client:127.0.0.1";

// The fifth failure locks the address out: the right password is then
// refused too, without a hash, and answered as a wrong one.
TEST_P(LoginSeriesTest, FiveFailuresLockTheAddressOut) {
    // With a users file a wrong password for bob costs a hash, although his right one would not;
    // hence the Work rows in the four failures.
    FileUserAlice(m_Settings);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(LogIn("bob", "wrong", {Work(), Write({1, 1})}),
                  (std::vector<std::string>{ACCEPTING, NOT_ALLOWED_BOB}));
    }
    // The fifth login is still verified with a hash and answered like the others. The lockout is
    // logged between the accepting line and the refusal.
    EXPECT_EQ(LogIn("bob", "wrong", {Work(), Write({1, 1})}),
              (std::vector<std::string>{ACCEPTING,
                                        "Refusing logins from 127.0.0.1 for 60 s after 5 failures",
                                        NOT_ALLOWED_BOB}));
    // Another user with the right password, so the lock is shown to be on the address and not on
    // the name. The missing Work row shows that the password is not even verified.
    EXPECT_EQ(LogIn("alice", "Wonder", {Write({1, 1})}),
              (std::vector<std::string>{
                  ACCEPTING,
                  "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user "
                  "authentication from , User:alice, client:127.0.0.1"}));
}

// A verified login is kept: the next connection with it costs no hash, one
// with another password does.
TEST_P(LoginSeriesTest, AVerifiedLoginIsKept) {
    FileUserAlice(m_Settings);
    // The part after the login is the same for both sessions, so the scripts below differ in the
    // Work row alone.
    const std::vector<CStep> relay = {Read(CONNECT_IPV4), Resolve("127.0.0.1", "127.0.0.1"),
                                      Connect(), Write(SUCCEEDED), Relay()};
    std::vector<CStep> verified = {Work(), Write({1, 0})};
    verified.insert(verified.end(), relay.begin(), relay.end());
    std::vector<CStep> kept = {Write({1, 0})};
    kept.insert(kept.end(), relay.begin(), relay.end());
    // The order counts: this login fills the guard, and the one after it would need a hash without
    // it.
    EXPECT_EQ(LogIn("alice", "Wonder", verified), RelayLines("SOCKS5", "127.0.0.1:80"));
    EXPECT_EQ(LogIn("alice", "Wonder", kept), RelayLines("SOCKS5", "127.0.0.1:80"));
    // A kept login must not let another password through. The Work row demands a new hash; the
    // lines are not compared here, but Run still checks the script.
    LogIn("alice", "Wonder!", {Work(), Write({1, 1})});
}

// The parameter is handed to CScriptedIo and RunSession as bPending, so false is the run at once
// and true the pending one.
INSTANTIATE_TEST_SUITE_P(Drivers, LoginSeriesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Pending") : std::string("AtOnce");
                         });

}  // namespace
