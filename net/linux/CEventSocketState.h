// The Linux state of an event socket: its descriptor, registered with the
// port's epoll once, edge-triggered for both directions, and what its
// operations have come to. epoll's edges are kept as flags, cleared only
// when the system says it would block, so that none is lost; an operation
// is tried when its flag is set and otherwise waits for the next edge. Its
// end is reported from the port's ready list, never from the call that
// started it. A closed state is retired to the port until its round ends.
#pragma once

#include <memory>

#include "net/event/CEventSocket.h"
#include "net/event/CSplicePipe.h"
#include "net/linux/CEventPortState.h"
#include "net/linux/CEventRecord.h"

struct CEventSocket::CState final : public CEventRecord {
    // The largest piece that is copied rather than spliced, and the most a
    // spliced pass takes, as in the worker's relay.
    static constexpr int LARGEST_COPIED_PIECE = 1024;
    static constexpr int LARGEST_SPLICED_PASS = 256 * 1024;
    // The most a copy takes while a Forward's pieces are small; a copy that
    // fills it turns the socket's Forwards to splicing for good.
    static constexpr int SMALL_PIECE = 16 * 1024;

    // Owns hSocket from here on.
    CState(CEventPort::CState& port, CEventSocket& owner, SOCKET hSocket);
    ~CState() override;

    // Registered with the port; false with errno.
    bool Tie();
    // For a socket that may block: non-blocking until Untie; false with errno.
    bool MakeNonBlocking();
    bool TieShared();
    // Ends every operation unreported, a Forward into or from the socket
    // too, and leaves the ready list; the socket stays open.
    void EndAll();
    void Unregister();
    // Takes the descriptor back out of the port, in the mode it came in.
    SOCKET Untie();

    void StartReceive(int nMost);
    void StartSend(const BYTE* pData, int nLength);
    void StartConnect(const sockaddr* pAddress, int nLength);
    void StartForward(CState& destination, int nMost);
    void StartReceiveFrom(int nMost);
    bool SendToNow(const BYTE* pData, int nLength, const sockaddr* pTo, int nToLength);
    void StartAccept();
    void CancelReceive();

    void OnEvents(uint32_t nEvents) override;
    void Run() override;

    CEventPort::CState& m_Port;
    CEventSocket& m_Owner;
    SOCKET m_hSocket;

  private:
    enum class EInput { None, Receive, Forward, ReceiveFrom, Accept };
    // How many datagrams or connections one turn takes at most while the
    // handler asks for the next at once, before the other sockets' turns.
    static constexpr int INTAKES_PER_TURN = 16;
    enum class EOutput { None, Send, Connect, ForwardIn };

    bool CanRun() const;
    void Poke();
    bool HoldsBytes() const;
    int Held() const;

    void RunReceive();
    void ReportCancelledReceive();
    bool TakesOneAtATime() const;
    void RunIntake();
    // Each false when nothing was waiting.
    bool ReceiveOneFrom();
    bool AcceptOne();
    // What taking one piece came to: handed on whole, partly held at the
    // destination, nothing waiting, or ended or failed (reported already).
    enum class EPiece { Whole, Held, Nothing, Reported };
    static constexpr int PIECES_PER_TURN = 16;

    void ForwardPieces();
    EPiece TakePiece(bool bFirst);
    EPiece SplicePiece(std::unique_ptr<CSplicePipe> pPipe, int nPass, bool bFirst);
    EPiece CopyPiece(bool bFirst);
    EPiece EndOfStream(bool bFirst);
    EPiece HandOnFirst();
    void EndForward(IEventHandler::EForward eWhat, int nError);

    void RunOutput();
    void FinishSend();
    void FinishConnect();
    void HandOnPiece();
    void ReportHandOn(int nBefore);
    void QueueEnd(int nError);
    void EndOutput(int nError);

    // Sends until all went, the system would block, or it fails: the bytes
    // sent, or minus the error.
    int SendNow(const BYTE* pData, int nLength);
    void Hold(const BYTE* pData, int nLength);
    void DropHeld();

    int m_nFileFlags = 0;
    bool m_bModeChanged = false;  // Tie made it non-blocking: Untie restores it
    bool m_bShared = false;       // a listener other ports wait for too: see TieShared
    // epoll's edges: set by an event, cleared when the system would block.
    bool m_bReadable = true;
    bool m_bWritable = true;
    // The peer's close or an error was seen: a short receive no longer
    // means the socket is drained, so only a receive that would block
    // clears m_bReadable.
    bool m_bHungUp = false;

    EInput m_eInput = EInput::None;
    int m_nInputMost = 0;
    bool m_bSplicing = false;          // a piece of this socket's was large: see TakePiece
    bool m_bReceiveCancelled = false;  // its report waits for the ready list
    CState* m_pForwardTo = nullptr;

    EOutput m_eOutput = EOutput::None;
    CState* m_pForwardFrom = nullptr;
    bool m_bOutputEnded = false;  // its report waits for the ready list
    int m_nOutputError = 0;

    // What waits for room: the rest of a Send or of a copied piece, in a
    // buffer made while it waits; or a spliced piece in its pipe.
    std::unique_ptr<BYTE[]> m_pHeld;
    int m_nHeldOffset = 0;
    int m_nHeldLength = 0;
    std::unique_ptr<CSplicePipe> m_pPipe;
    int m_nPipeCapacity = 0;
};
