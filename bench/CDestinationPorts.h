// The ports of the generator's destinations on 127.0.0.1; m_nUdpEcho is UDP,
// and m_nBlackhole is 0 unless an attack needs it.
#pragma once

struct CDestinationPorts {
    unsigned m_nSource = 0;
    unsigned m_nSink = 0;
    unsigned m_nEcho = 0;
    unsigned m_nAnswer = 0;
    unsigned m_nUdpEcho = 0;
    unsigned m_nBlackhole = 0;
};
