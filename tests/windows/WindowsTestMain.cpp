// Test main for the Windows build: the platform's application object (the main
// thread's message queue) for the whole run.
#include "platform/Messages.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    platform::Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
