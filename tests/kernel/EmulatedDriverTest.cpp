/*
 * Pins how the emulated driver answers module loading, removal, open and ioctl, down to the errno
 * of each refusal. The calls are static functions with the shape of the kernel's own, and they act
 * on the driver object the fixture has constructed over a temporary root. The state behind them is
 * partly the modules file in that root, so several tests change the file directly and watch the
 * driver follow. A usual run loads an image, opens the device, sends commands and closes the
 * descriptor again.
 */
#include "EmulatedDriver.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ModuleImage.h"
#include "common/Fixture.h"

// The emulated driver stands in for the kernel in every driver test, so its side of the contract
// is pinned here on its own.
namespace {

using quorvane::CEmulatedDriver;

// Removal is refused with EINVAL when O_NONBLOCK is missing, as ModuleCallsCheckTheirArguments
// shows.
constexpr unsigned int kDeleteFlags = O_NONBLOCK | O_EXCL;

class EmulatedDriverTest : public ::testing::Test {
protected:
    long Load() { return Load(quorvane::MakeModuleImage("image")); }
    static long Load(const std::string& image)
    {
        return CEmulatedDriver::InitModule(image.data(), image.size(), "");
    }
    int OpenDevice()
    {
        return CEmulatedDriver::Open((m_root / quorvane::kDevicePath).c_str(), O_RDWR | O_CLOEXEC);
    }

    sgtest::HostRoot m_root;
    // Declared after m_root because members are built in this order and the driver takes the
    // root's path.
    CEmulatedDriver m_driver{m_root.Path()};
};

// In use (hooks holding the module, or an open device) is EWOULDBLOCK, as the kernel answers a
// non-blocking removal; EBUSY is kept for a module that is not live.
TEST_F(EmulatedDriverTest, DeleteWouldBlockWhileHooksAreAttachedOrTheDeviceIsOpen)
{
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(sgtest::ReadFile(m_root / quorvane::kModulesPath),
              std::string(quorvane::kModuleLine) + "\n");
    const int fd = OpenDevice();
    ASSERT_GE(fd, 0);

    // Two things hold the module at this point, the hooks and the open descriptor. They are
    // released one at a time, with a removal tried after each step, to show that either one alone
    // is enough to refuse it.
    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_UNINSTALL_HOOK, 0), 0);
    EXPECT_FALSE(m_driver.HooksAttached());
    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_EQ(CEmulatedDriver::Close(fd), 0);

    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags), 0);
    EXPECT_FALSE(m_driver.IsLoaded());
    EXPECT_EQ(OpenDevice(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EmulatedDriverTest, DeleteOfAModuleThatIsNotLiveIsBusy)
{
    ASSERT_EQ(Load(), 0);
    const int fd = OpenDevice();
    ASSERT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_UNINSTALL_HOOK, 0), 0);
    ASSERT_EQ(CEmulatedDriver::Close(fd), 0);
    // Hooks and descriptor are gone by now, so neither can cause the refusal. Only the state
    // column, "Unloading" instead of live, is left to turn the answer into EBUSY.
    m_root.WriteFile(quorvane::kModulesPath, "Quorvane 16384 0 - Unloading 0x0000000000000000\n");

    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(m_driver.IsLoaded());
}

// Each row spoils one thing in an otherwise good image, so the refusal can only come from that
// check. An ELF64 header has 64 bytes, which makes 63 the longest cut that must still fail. In the
// last row 0x28 is 40, the section header size of 32-bit ELF, where 64-bit ELF has 64.
TEST_F(EmulatedDriverTest, ImageWithoutAModuleHeaderIsNotExecutable)
{
    struct ImageCase {
        const char* label;
        std::size_t offset;  // of the byte to change; the image is cut there when `cut`
        char value;
        bool cut;
    };
    // Offsets into an ELF64 header: 0 magic, 4 class, 5 byte order, 16 type, 18 machine,
    // 58 section header size.
    const ImageCase cases[] = {
        {"empty", 0, 0, true},
        {"cut inside the header", 63, 0, true},
        {"no ELF magic", 0, 'M', false},
        {"32-bit class", 4, 1, false},
        {"big-endian", 5, 2, false},
        {"executable, not relocatable", 16, 2, false},
        {"another machine", 18, 0x28, false},
        {"foreign section header size", 58, 0x28, false},
    };
    for (const ImageCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        std::string image = quorvane::MakeModuleImage("payload");
        if (entry.cut) {
            image.resize(entry.offset);
        } else {
            image[entry.offset] = entry.value;
        }

        EXPECT_EQ(Load(image), -1);
        EXPECT_EQ(errno, ENOEXEC);
        EXPECT_FALSE(m_driver.IsLoaded());
    }
    // The good image is loaded last, which also shows that eight refused loads leave nothing
    // behind that would block a valid one.
    EXPECT_EQ(Load(quorvane::MakeModuleImage()), 0);
    EXPECT_TRUE(m_driver.IsLoaded());
}

TEST_F(EmulatedDriverTest, ModuleCallsCheckTheirArguments)
{
    ASSERT_EQ(Load(), 0);
    // A second load of the same module is refused and does not replace the first.
    EXPECT_EQ(Load(), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(CEmulatedDriver::DeleteModule(quorvane::kModuleName, O_EXCL), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CEmulatedDriver::DeleteModule("ext4", kDeleteFlags), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EmulatedDriverTest, CommandsAreDecodedExactly)
{
    // The type and the number are judged first: if either is unknown the answer is ENOTTY. A known
    // number with another size or direction gives EINVAL. The XOR with 'Z' ^ 'Y' turns the type
    // letter 'Z' into 'Y' and leaves all other bits of the command as they were.
    struct DecodeCase {
        const char* label;
        unsigned long request;
        int error;
    };
    const DecodeCase cases[] = {
        {"foreign type", quorvane::CMD_VERSION ^ (('Z' ^ 'Y') << quorvane::kTypeShift), ENOTTY},
        {"unknown number", quorvane::EncodeCommand(0x70, quorvane::kValueSize), ENOTTY},
        {"known number, wrong size", quorvane::EncodeCommand(0x65, quorvane::kWordSize), EINVAL},
        {"known number, write only", quorvane::CMD_VERSION & ~(1UL << quorvane::kDirShift), EINVAL},
    };
    ASSERT_EQ(Load(), 0);
    const int fd = OpenDevice();
    for (const DecodeCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(CEmulatedDriver::Ioctl(fd, entry.request, 0), -1);
        EXPECT_EQ(errno, entry.error);
    }
    // The same descriptor still works after four refusals. The 1 is the version itself, so a
    // result above zero is an answer and not an error.
    EXPECT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_VERSION, 0), 1);
    CEmulatedDriver::Close(fd);
}

// One record is copied into any buffer that can hold it; the rest of a larger buffer is not
// touched.
TEST_F(EmulatedDriverTest, EventFetchTakesAnyLengthOfAtLeastOneRecord)
{
    constexpr std::size_t kRecord = quorvane::kEventRecordSize;
    constexpr char kRecordByte = 'e';
    constexpr char kUntouched = 'u';
    struct LengthCase {
        std::size_t length;
        int error;  // 0: one record copied
    };
    const LengthCase cases[] = {
        {kRecord - 1, EINVAL}, {kRecord, 0}, {kRecord + 1, 0}, {2 * kRecord, 0}};
    ASSERT_EQ(Load(), 0);
    const int fd = OpenDevice();
    for (const LengthCase& entry : cases) {
        SCOPED_TRACE(entry.length);
        const std::string record(kRecord, kRecordByte);
        // The buffer has room for two records in each row, whatever length is claimed, so a copy
        // that runs past the first record shows up as changed 'u' bytes.
        std::string buffer(2 * kRecord, kUntouched);
        ASSERT_TRUE(m_driver.PushEvent(record.data(), record.size()));
        quorvane::EventFetch fetch = {entry.length, reinterpret_cast<uint64_t>(buffer.data())};

        const int result = CEmulatedDriver::Ioctl(fd, quorvane::CMD_EVENT_GET,
                                                  reinterpret_cast<unsigned long>(&fetch));

        if (entry.error != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, entry.error);
            // A refused fetch must neither write to the buffer nor use up the event.
            EXPECT_EQ(buffer.find_first_not_of(kUntouched), std::string::npos);
            ASSERT_EQ(m_driver.PendingEvents(), 1u);
            // Takes the event left in the queue, so the next row starts with an empty one.
            fetch.length = kRecord;
            ASSERT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_EVENT_GET,
                                             reinterpret_cast<unsigned long>(&fetch)),
                      0);
            continue;
        }
        EXPECT_EQ(result, 0);
        // The first byte that is not 'e' must sit right after one record. The buffer goes on
        // beyond that point in each row, so the search finds a 'u' there and not the end.
        EXPECT_EQ(buffer.find_first_not_of(kRecordByte), kRecord);
        EXPECT_EQ(buffer.find_first_not_of(kUntouched, kRecord), std::string::npos);
        EXPECT_EQ(m_driver.PendingEvents(), 0u);
    }
    CEmulatedDriver::Close(fd);
}

TEST_F(EmulatedDriverTest, LoadedStateFollowsProcModulesEditedElsewhere)
{
    m_root.WriteFile(quorvane::kModulesPath, std::string(quorvane::kModuleLine) + "\n");
    EXPECT_TRUE(m_driver.IsLoaded());
    EXPECT_TRUE(m_driver.HooksAttached());
    const int fd = OpenDevice();
    ASSERT_GE(fd, 0);

    // Emptying the file stands for a removal by another process. The descriptor opened before
    // stays open, but its commands now fail with ENODEV.
    m_root.WriteFile(quorvane::kModulesPath, "");

    EXPECT_FALSE(m_driver.IsLoaded());
    EXPECT_EQ(CEmulatedDriver::Ioctl(fd, quorvane::CMD_VERSION, 0), -1);
    EXPECT_EQ(errno, ENODEV);
    CEmulatedDriver::Close(fd);
}

}  // namespace
