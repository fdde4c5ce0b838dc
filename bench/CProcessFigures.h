// What the generator reads about the proxy's process and its descendants.
#pragma once

#include <cstdint>

struct CProcessFigures {
    uint64_t m_nRssKib = 0;  // resident size, summed over the processes
    uint64_t m_nPssKib = 0;  // proportional share, so that shared pages count once
    double m_dCpuSeconds = 0;
    unsigned m_nProcesses = 0;
    unsigned m_nThreads = 0;      // summed over the processes
    unsigned m_nDescriptors = 0;  // open descriptors, summed over the processes
};
