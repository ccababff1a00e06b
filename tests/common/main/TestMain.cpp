#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/main/TestIsolation.h"
#include "common/main/TestOutcome.h"

int main(int argc, char** argv)
{
    // Kept whole for the processes that run one test each: gtest takes its flags out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    testing::InitGoogleMock(&argc, argv);
    sgtest::ReportOutcomeWhenAsked();
    testing::AddGlobalTestEnvironment(new sgtest::TestIsolation(arguments));
    return RUN_ALL_TESTS();
}
