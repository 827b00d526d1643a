/*
 * Checks how an error report finds the manager that keeps it. Managers alive on a thread form a
 * chain, and a report goes to the innermost. That one keeps the first non-zero code it gets; a
 * transparent manager also hands the report outward, while a plain one stops it. When a manager
 * ends, the one around it is innermost again. The managers here are locals, so each test leaves
 * the chain empty for the next.
 */
#include "errors/ErrorMgr.h"
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

TEST(ErrorMgr, FirstCodeWinsAndZeroStoresNothing) {
    ErrorMgr m;
    ReportError(0);
    EXPECT_EQ(m.Error(), 0);
    ReportError(19);
    ReportError(6);
    EXPECT_EQ(m.Error(), 19);
}

TEST(ErrorMgr, ReportWithoutManagerIsDropped) {
    ASSERT_EQ(errors::Innermost(), nullptr);
    ReportError(19); // nothing to crash into
    ErrorMgr m;
    // The earlier report was not held back for a manager created later.
    EXPECT_EQ(m.Error(), 0);
}

TEST(ErrorMgr, TransparentPassesOutwardAndScopesRestore) {
    ErrorMgr outer;
    {
        TransparentErrorMgr inner;
        ReportError(24);
        EXPECT_EQ(inner.Error(), 24);
        EXPECT_EQ(outer.Error(), 24);
    }
    EXPECT_EQ(errors::Innermost(), &outer);
    // This does reach outer, but 24 came first and stays.
    ReportError(6);
    EXPECT_EQ(outer.Error(), 24);
}

TEST(ErrorMgr, PlainInsideTransparentShieldsTheCaller) {
    ErrorMgr window;
    {
        TransparentErrorMgr control;
        {
            ErrorMgr step;
            ReportError(20);
            EXPECT_EQ(step.Error(), 20);
        }
        EXPECT_EQ(control.Error(), 0);
        // With step gone, control is innermost again and passes 21 on to window.
        ReportError(21);
        EXPECT_EQ(control.Error(), 21);
    }
    EXPECT_EQ(window.Error(), 21);
    EXPECT_EQ(errors::Innermost(), &window);
}

TEST(ErrorMgr, ChainedTransparentManagersAllSeeTheReport) {
    ErrorMgr a;
    TransparentErrorMgr b;
    TransparentErrorMgr c;
    ReportError(13);
    EXPECT_EQ(a.Error(), 13);
    EXPECT_EQ(b.Error(), 13);
    EXPECT_EQ(c.Error(), 13);
}

TEST(ReportStatus, MapsEveryStatus) {
    // Statuses without an entry of their own, such as -1 and 99, become 13, the code that 3 and 8
    // also give.
    const struct {
        int status;
        int code;
    } cases[] = {{0, 0}, {1, 11}, {2, 3}, {3, 13}, {4, 15}, {5, 9}, {6, 25}, {7, 16}, {8, 13}, {-1, 13}, {99, 13}};
    for (auto c : cases) {
        // A new manager for each case, since a kept code would hide the later ones.
        ErrorMgr m;
        EXPECT_EQ(ReportStatus(c.status), c.status);
        EXPECT_EQ(m.Error(), c.code) << "status " << c.status;
    }
}

TEST(ErrorMgr, ThreadsKeepTheirOwnChains) {
    // Two threads, each with a manager of its own, report at the same time: every
    // report reaches its own thread's manager, and a manager's end restores only
    // its own thread's chain.
    constexpr int rounds = 20000;
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    auto worker = [&](int code) {
        // Each thread waits until both have counted themselves in, so that the rounds overlap.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            ErrorMgr mgr;
            // Gives the other thread a chance to create its manager between this one's creation
            // and the report; a shared chain would then deliver the code to the wrong one.
            std::this_thread::yield();
            ReportError(code);
            if (mgr.Error() != code || errors::Innermost() != &mgr) ++wrong;
        }
        if (errors::Innermost() != nullptr) ++wrong;
    };
    std::thread a(worker, 20), b(worker, 21);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}
