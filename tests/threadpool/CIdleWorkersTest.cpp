#include "threadpool/CIdleWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One call on the count, with what it must come to: whether a shortage was
// reported, and how many notices of a free worker there have been so far.
struct CStep {
    enum class ECall { BeginWait, EndWait, ReportShortage };
    ECall eCall;
    bool bReported;
    int nFreeNotices;
};

using ECall = CStep::ECall;

TEST(IdleWorkers, AShortageIsReportedOnceUntilAWorkerWaitsAgain) {
    const CStep steps[] = {
        {ECall::ReportShortage, true, 0},   // no worker waits yet
        {ECall::ReportShortage, false, 0},  // reported already
        {ECall::BeginWait, false, 1},       // the first one free says so
        {ECall::ReportShortage, false, 1}, {ECall::BeginWait, false, 1},       // no shortage to end
        {ECall::EndWait, false, 1},        {ECall::ReportShortage, false, 1},  // one still waits
        {ECall::EndWait, false, 1},        {ECall::ReportShortage, true, 1},
        {ECall::BeginWait, false, 2},      {ECall::EndWait, false, 2},
        {ECall::ReportShortage, true, 2},
    };
    int nFreeNotices = 0;
    int nReports = 0;
    CIdleWorkers idle([&nReports] { ++nReports; }, [&nFreeNotices] { ++nFreeNotices; }, 0);
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const CStep& step = steps[i];
        bool bReported = false;
        if (step.eCall == ECall::BeginWait) {
            idle.BeginWait();
        } else if (step.eCall == ECall::EndWait) {
            idle.EndWait();
        } else {
            const int nBefore = nReports;
            bReported = idle.ReportShortage();
            EXPECT_EQ(nReports - nBefore, bReported ? 1 : 0);  // runs exactly when true
        }
        EXPECT_EQ(bReported, step.bReported);
        EXPECT_EQ(nFreeNotices, step.nFreeNotices);
    }
}

// Workers come and go while the owner keeps looking: whatever the timing, a
// shortage is said before its end, and never twice in a row.
TEST(IdleWorkers, NoticesAlternateAndTheShortageComesFirstUnderContention) {
    constexpr int WORKERS = 4;
    constexpr int PASSES = 20000;
    std::mutex mutex;
    std::string sNotices;
    const auto note = [&](char c) {
        std::lock_guard lock(mutex);
        sNotices += c;
    };
    CIdleWorkers idle([&] { note('B'); }, [&] { note('F'); }, 0);
    std::atomic<int> nRunning{WORKERS};
    std::vector<std::thread> workers;
    for (int i = 0; i < WORKERS; ++i) {
        workers.emplace_back([&] {
            for (int n = 0; n < PASSES; ++n) {
                idle.BeginWait();
                idle.EndWait();
            }
            nRunning.fetch_sub(1);
        });
    }
    // Bounded by the workers' passes; the count bounds it should they stall.
    for (long n = 0; nRunning.load() > 0 && n < 100000000L; ++n) {
        idle.ReportShortage();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    idle.BeginWait();  // ends a shortage still open
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < sNotices.size(); ++i) {
        ASSERT_EQ(sNotices[i], i % 2 == 0 ? 'B' : 'F') << i;
    }
    EXPECT_EQ(sNotices.size() % 2, 0u);
}

// However often the posts find every worker busy, the notice comes at most
// once an interval.
TEST(IdleWorkers, AShortageIsSaidAtMostOnceAnInterval) {
    int nReports = 0;
    CIdleWorkers idle([&nReports] { ++nReports; }, [] {}, 60000);
    EXPECT_TRUE(idle.ReportShortage());
    idle.BeginWait();
    idle.EndWait();
    EXPECT_FALSE(idle.ReportShortage());  // a new shortage, within the interval
    EXPECT_EQ(nReports, 1);
}

}  // namespace
