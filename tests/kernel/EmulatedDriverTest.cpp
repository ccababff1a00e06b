#include "EmulatedDriver.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/Fixture.h"

// The emulated driver stands in for the kernel in every driver test, so its side of the contract
// is pinned here on its own.
namespace {

using quorvane::CEmulatedDriver;

constexpr char kImage[] = "image";
constexpr unsigned int kDeleteFlags = O_NONBLOCK | O_EXCL;

class EmulatedDriverTest : public ::testing::Test {
protected:
    long Load() { return CEmulatedDriver::InitModule(kImage, sizeof kImage, ""); }
    int OpenDevice()
    {
        return CEmulatedDriver::Open((m_root / quorvane::kDevicePath).c_str(), O_RDWR | O_CLOEXEC);
    }

    sgtest::HostRoot m_root;
    CEmulatedDriver m_driver{m_root.Path()};
};

TEST_F(EmulatedDriverTest, DeleteIsRefusedWhileHooksAreAttachedOrTheDeviceIsOpen)
{
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(sgtest::ReadFile(m_root / quorvane::kModulesPath),
              std::string(quorvane::kModuleLine) + "\n");
    const int fd = OpenDevice();
    ASSERT_GE(fd, 0);

    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_UNINSTALL_HOOK, 0), 0);
    EXPECT_FALSE(m_driver.HooksAttached());
    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(CEmulatedDriver::Close(fd), 0);

    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags), 0);
    EXPECT_FALSE(m_driver.IsLoaded());
    EXPECT_EQ(OpenDevice(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EmulatedDriverTest, ModuleCallsCheckTheirArguments)
{
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Load(), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, O_EXCL), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CEmulatedDriver::DeleteModule("ext4", kDeleteFlags), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EmulatedDriverTest, CommandsAreDecodedExactly)
{
    struct DecodeCase {
        const char* label;
        unsigned long request;
        int error;
    };
    const DecodeCase cases[] = {
        {"foreign type", quorvane::CMD_VERSION ^ (('Z' ^ 'Y') << quorvane::kTypeShift), ENOTTY},
        {"unknown number", quorvane::EncodeCommand(0x70, quorvane::kValueSize), ENOTTY},
        {"known number, wrong size", quorvane::EncodeCommand(0x65, quorvane::kWordSize), EINVAL},
        {"known number, write only", quorvane::CMD_VERSION & ~(1UL << quorvane::kDirShift),
         EINVAL},
    };
    ASSERT_EQ(Load(), 0);
    const int fd = OpenDevice();
    for (const DecodeCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(CEmulatedDriver::Ioctl(fd, entry.request, 0), -1);
        EXPECT_EQ(errno, entry.error);
    }
    EXPECT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_VERSION, 0), 1);
    CEmulatedDriver::Close(fd);
}

TEST_F(EmulatedDriverTest, EventFetchNeedsOneRecordsLength)
{
    ASSERT_EQ(Load(), 0);
    const int fd = OpenDevice();
    char record[quorvane::kEventRecordSize] = {'e'};
    char buffer[quorvane::kEventRecordSize] = {};
    ASSERT_TRUE(m_driver.PushEvent(record, sizeof record));
    quorvane::EventFetch fetch = {sizeof buffer - 1, reinterpret_cast<uint64_t>(buffer)};

    EXPECT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_EVENT_GET,
                                     reinterpret_cast<unsigned long>(&fetch)),
              -1);
    EXPECT_EQ(errno, EINVAL);
    fetch.length = sizeof buffer;
    EXPECT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_EVENT_GET,
                                     reinterpret_cast<unsigned long>(&fetch)),
              0);
    EXPECT_EQ(buffer[0], 'e');
    EXPECT_EQ(m_driver.PendingEvents(), 0u);
    CEmulatedDriver::Close(fd);
}

TEST_F(EmulatedDriverTest, LoadedStateFollowsProcModulesEditedElsewhere)
{
    m_root.WriteFile(quorvane::kModulesPath, std::string(quorvane::kModuleLine) + "\n");
    EXPECT_TRUE(m_driver.IsLoaded());
    EXPECT_TRUE(m_driver.HooksAttached());
    const int fd = OpenDevice();
    ASSERT_GE(fd, 0);

    m_root.WriteFile(quorvane::kModulesPath, "");

    EXPECT_FALSE(m_driver.IsLoaded());
    EXPECT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_VERSION, 0), -1);
    EXPECT_EQ(errno, ENODEV);
    CEmulatedDriver::Close(fd);
}

}  // namespace
