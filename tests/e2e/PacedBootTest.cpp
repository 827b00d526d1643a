// The boot against a modem whose line takes real time: the last run block goes out
// right before the rate changes, and only a port that lets it leave the line first
// gets the modem into its service image. The simulator garbles bytes still on the
// line when the host changes the rate, as a real UART would send them at the new one.
#include "SerialModemTest.h"

#include <gtest/gtest.h>

namespace {

class PacedBootTest : public SerialModemTest {};

TEST_F(PacedBootTest, TheRunBlockLeavesTheLineBeforeTheRateChanges) {
    modemsim::SimOptions options;
    options.pace = true;
    ASSERT_NO_FATAL_FAILURE(StartModem(options));
    ASSERT_NO_FATAL_FAILURE(OpenAndBoot());
    const modemsim::SimRecord record = sim_->Record();
    EXPECT_EQ(record.bootRuns, (std::vector<int>{1, 2})) << "both images were started";
    std::string model;
    ASSERT_EQ(service_->QueryMhText(model, 0), 0);
    EXPECT_EQ(model, "RKM60");
}

} // namespace
