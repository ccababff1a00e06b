#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "DriverContract.h"
#include "ModuleImage.h"
#include "SharedDriver.h"
#include "common/Fixture.h"
#include "platform/ProcessRun.h"

namespace {

using sgtest::BuiltLibrary;
using sgtest::BuiltProgram;

// Braxell started as the module starts its uninstall program, in a sandbox whose driver is the
// shared emulated one, as a kernel driver is shared by every process.
class StopDriver : public ::testing::Test {
protected:
    sgtest::EnvChanges Sandbox() const
    {
        // The sanitizer wants its runtime first; a preload library comes before it here.
        return {{"OSTRUM_HOST_ROOT", m_root.Path()},
                {"LD_PRELOAD", BuiltLibrary("libquorvane_preload.so")},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }

    int RunUninstallProgram(std::string& output) const
    {
        return sgtest::RunProgram({BuiltProgram("Braxell"), "--stopdriver"}, Sandbox(), output);
    }

    void LoadDriver()
    {
        const std::string image = quorvane::MakeModuleImage();
        ASSERT_EQ(m_driver.InitModule(image.data(), image.size(), ""), 0);
        ASSERT_TRUE(Loaded());
    }

    bool Loaded()
    {
        quorvane::SharedDriverState state;
        EXPECT_TRUE(m_driver.Snapshot(state));
        return state.driver.loaded;
    }

    sgtest::HostRoot m_root;
    quorvane::CSharedDriver m_driver{m_root.Path()};
};

TEST_F(StopDriver, ALoadedDriverWithItsHooksIsUnloadedAndTheProgramSaysSo)
{
    LoadDriver();
    std::string output;
    EXPECT_EQ(RunUninstallProgram(output), 0) << output;
    EXPECT_FALSE(Loaded());
    EXPECT_NE(output.find("driver Quorvane is not loaded"), std::string::npos) << output;
}

TEST_F(StopDriver, NoDriverLoadedIsAlreadyTheGoal)
{
    std::string output;
    EXPECT_EQ(RunUninstallProgram(output), 0) << output;
    EXPECT_FALSE(Loaded());
}

TEST_F(StopDriver, ADriverAnotherProcessStillUsesStaysAndTheProgramFails)
{
    LoadDriver();
    const int held = m_driver.Open(m_root / quorvane::kDevicePath, O_RDWR);
    ASSERT_GE(held, 0);

    std::string output;
    EXPECT_EQ(RunUninstallProgram(output), 1) << output;
    EXPECT_TRUE(Loaded());
    EXPECT_NE(output.find("driver Quorvane is still loaded: Driver delete failed errno:"),
              std::string::npos)
        << output;

    // Once the user lets go, the next run succeeds.
    EXPECT_EQ(m_driver.Close(held), 0);
    EXPECT_EQ(RunUninstallProgram(output), 0) << output;
    EXPECT_FALSE(Loaded());
}

}  // namespace
