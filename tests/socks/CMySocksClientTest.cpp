/*
 * Compares the console lines of CMySocksClient with the exact text expected, for a relayed client,
 * a refused one and a remote name with control characters. The first two run a real connection
 * through the harness; the last calls the relay's hooks directly. Standard output belongs to the
 * whole process, so each test redirects it only within an inner block, copies the text out there
 * and checks it once the output is back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "socks/CMySocksClient.h"
#include "tests/socks/CClientHarness.h"

namespace {

// Points standard output at a file for a while. The file is read without
// flushing first, so only lines that were flushed at once are seen.
class CStdoutCapture {
  public:
    // Flushes first, so that text buffered earlier goes to the real output and not into the file.
    CStdoutCapture() {
        std::fflush(stdout);
        m_nSaved = dup(STDOUT_FILENO);
        char szPath[] = "/tmp/socks-console-XXXXXX";
        // mkstemp writes the chosen name over the X's, so the path needs a writable array and is
        // copied only afterwards.
        m_nFile = mkstemp(szPath);
        m_sPath = szPath;
        dup2(m_nFile, STDOUT_FILENO);
    }
    ~CStdoutCapture() {
        Restore();
        close(m_nFile);
        unlink(m_sPath.c_str());
    }
    CStdoutCapture(const CStdoutCapture&) = delete;
    CStdoutCapture& operator=(const CStdoutCapture&) = delete;

    std::string Text() const {
        std::ifstream file(m_sPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Flushes while the descriptor still points at the file, so no leftover text reaches the real
    // output. The -1 makes a second call do nothing.
    void Restore() {
        if (m_nSaved >= 0) {
            std::fflush(stdout);
            dup2(m_nSaved, STDOUT_FILENO);
            close(m_nSaved);
            m_nSaved = -1;
        }
    }

  private:
    int m_nSaved;
    int m_nFile;
    std::string m_sPath;
};

class MySocksClientTest : public ::testing::Test {
  protected:
    MySocksClientTest() { m_Harness.Use<CMySocksClient>(); }

    // The system chose the client's port, so it is asked of the socket, which must still be open.
    uint16_t ClientPort() const {
        sockaddr_in address{};
        socklen_t nLength = sizeof(address);
        getsockname(m_Harness.m_Client.Fd(), reinterpret_cast<sockaddr*>(&address), &nLength);
        return ntohs(address.sin_port);
    }

    CClientHarness m_Harness;
};

TEST_F(MySocksClientTest, RelayedSocks5ClientGivesThreeLines) {
    std::string sText;
    uint16_t nClientPort;
    const uint16_t nDestinationPort = m_Harness.DestinationPort();
    {
        CStdoutCapture capture;
        m_Harness.Serve();
        nClientPort = ClientPort();
        m_Harness.m_Client.Send(Bytes{5, 1, 0} + Socks5ConnectIPv4(nDestinationPort));
        m_Harness.AcceptOnward();
        // Two bytes answer the greeting and ten the request; receiving them shows that the relay
        // was granted before the client closes.
        m_Harness.m_Client.Receive(12);
        m_Harness.m_Client.Close();
        // Waits for the serving side to finish, as the ending line comes only when the relay is
        // over.
        m_Harness.JoinWithin(5000);
        sText = capture.Text();
    }
    const std::string sPair = "127.0.0.1:" + std::to_string(nClientPort) +
                              " - 127.0.0.1:" + std::to_string(nDestinationPort) + "\n";
    EXPECT_EQ(sText, "Accepting client connection from 127.0.0.1\nBegining SOCKS5: " + sPair +
                         "Ending SOCKS5: " + sPair);
}

TEST_F(MySocksClientTest, RefusedSocks4ClientGivesOnlyTheAcceptingLine) {
    std::string sText;
    {
        CStdoutCapture capture;
        m_Harness.Serve();
        m_Harness.m_Client.Send(Socks4Connect(ClosedPort()));
        m_Harness.m_Client.Receive(8);
        m_Harness.JoinWithin(5000);
        sText = capture.Text();
    }
    EXPECT_EQ(sText, "Accepting client connection from 127.0.0.1\n");
    // The refusal is reported to the error sink, not to the console.
    EXPECT_EQ(m_Harness.m_Sink.Messages().size(), 1u);
}

// A name as the client sent it may hold any byte; the line stays one line.
TEST_F(MySocksClientTest, RelayLinesShowTheRemoteHostPrintably) {
    auto pConnection = std::make_unique<CSocksClientConnection>();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40000);
    std::memcpy(pConnection->m_Address, &address, sizeof(address));
    CSocksServerSettings settings;
    CTestErrorSink sink;
    CMySocksClient client({}, settings, sink);
    // The client only borrows the connection, which pConnection goes on owning; the pointer is
    // taken back below, before either is destroyed.
    client.m_pConnection = pConnection.get();
    client.m_sClientAddress = "192.168.1.20";
    client.m_sRemoteHost = "evil\r\nhost\x7f";
    client.m_nRemotePort = 80;
    std::string sText;
    {
        CStdoutCapture capture;
        EXPECT_TRUE(client.OnBeginRelay());
        client.OnEndRelay();
        sText = capture.Text();
    }
    client.m_pConnection = nullptr;
    EXPECT_EQ(sText,
              "Begining SOCKS4: 192.168.1.20:40000 - evil\\x0D\\x0Ahost\\x7F:80\n"
              "Ending SOCKS4: 192.168.1.20:40000 - evil\\x0D\\x0Ahost\\x7F:80\n");
}

}  // namespace
