/*
 * Tests the search of the kernel symbol table for the exec routine's compiler-made clone, and the
 * cache in front of it. Most tests write a made-up /proc/kallsyms under the fixture's host root
 * and compare the name that comes back; others count the recorded sleeps or look into
 * CCurrentVersionCache. One test leaves the made-up root and compares the result on the machine's
 * own table with a second, simpler scan kept here. The fixture creates the cache before each test
 * and removes it afterwards, so no symbol carries over.
 */
#include "kernel/DoExecveSymbol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "CurrentVersionCache.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "common/Fixture.h"

namespace {

using zyn::test::SleepCall;

constexpr char kLogSource[] = "kernel/SecGuardProbe";
constexpr unsigned long kPacePause = 10;
// The host hands the table over in pieces of this size.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::string_view kPaddingLine = "ffffffff81000000 padding";
// Only the independent scan below uses this list. Its order does not matter there, since each line
// is tried against all prefixes before the next line is read.
constexpr const char* kPrefixes[] = {"do_execve_common.isra.", "do_execveat_common.isra.",
                                     "__do_execve_file"};

std::string SymbolLine(const std::string& name)
{
    return "ffffffff81234560 t " + name + "\n";
}

std::string FillerLines(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += SymbolLine("filler_" + std::to_string(i));
    }
    return lines;
}

// Lines of fewer than three fields up to exactly `size` bytes of table.
std::string PaddingTo(std::size_t size)
{
    // The padding line is 24 characters, 25 bytes with its line feed. For 65536 - 25 = 65511
    // bytes, 2620 such lines make 65500 and the last line fills the other 11 with ten 'x' and a
    // line feed. The size must not be a multiple of 25, because the last line needs room for at
    // least its line feed.
    std::string padding;
    while (padding.size() + kPaddingLine.size() + 1 <= size) {
        padding += std::string(kPaddingLine) + "\n";
    }
    padding += std::string(size - padding.size() - 1, 'x') + "\n";
    return padding;
}

class DoExecveSymbolTest : public ::testing::Test {
protected:
    void SetUp() override { CSingleton<CCurrentVersionCache>::NewInstance(); }

    void TearDown() override
    {
        CSingleton<CCurrentVersionCache>::RemoveInstance();
        zyn::test::ResetAll();
    }

    void WriteKallsyms(const std::string& content) const
    {
        m_root.WriteFile("/proc/kallsyms", content);
    }

    static CCurrentVersionCache& Cache()
    {
        return *CSingleton<CCurrentVersionCache>::GetInstance();
    }

    sgtest::HostRoot m_root;
    zyn::test::CSleepRecorder m_sleeps;
    zyn::CLogCapture m_log;
};

TEST_F(DoExecveSymbolTest, FirstQualifyingLineInTableOrderWins)
{
    // The cut positions follow from the 19 characters before a name in SymbolLine. With 25 bytes
    // left in the first piece, 6 of them hold "do_exe" and the rest of the name opens the second
    // piece. With 44 left, the first piece ends in "isra.0.c" and the second starts with "old".
    // With 100 left, 81 characters of the long name fit, and the other 65472 end inside the second
    // piece.
    struct TableCase {
        const char* label;
        std::string table;
        std::string symbol;
    };
    const TableCase cases[] = {
        {"cold part passed over for the plain clone",
         SymbolLine("do_execve_common.isra.0.cold") + SymbolLine("do_execve_common.isra.0"),
         "do_execve_common.isra.0"},
        {"only cold parts",
         SymbolLine("do_execveat_common.isra.0.cold") + SymbolLine("__do_execve_file.cold.1"), ""},
        {"table order over prefix order",
         SymbolLine("__do_execve_file.isra.1") + SymbolLine("do_execve_common.isra.2"),
         "__do_execve_file.isra.1"},
        {"second prefix", SymbolLine("do_execve") + SymbolLine("do_execveat_common.isra.9"),
         "do_execveat_common.isra.9"},
        {"no match",
         SymbolLine("do_execve") + SymbolLine("do_execveat_common") +
             SymbolLine("x_do_execve_common.isra.1"),
         ""},
        {"lines with fewer than three fields skipped",
         "do_execve_common.isra.5\nT do_execve_common.isra.6\n" +
             SymbolLine("do_execveat_common.isra.7"),
         "do_execveat_common.isra.7"},
        {"empty table", "", ""},
        {"address and name without a type field",
         "ffffffff81234560 do_execve_common.isra.3\n" + SymbolLine("__do_execve_file.isra.4"),
         "__do_execve_file.isra.4"},
        {"symbol on the very last line", FillerLines(3000) + SymbolLine("do_execve_common.isra.7"),
         "do_execve_common.isra.7"},
        {"last line without a line feed",
         FillerLines(10) + "ffffffff81234560 t do_execveat_common.isra.2",
         "do_execveat_common.isra.2"},
        {"a lone last field without a line feed", FillerLines(10) + "do_execve_common.isra.2", ""},
        {"name cut between two pieces of the file",
         PaddingTo(kPieceSize - 25) + SymbolLine("do_execveat_common.isra.3"),
         "do_execveat_common.isra.3"},
        {"cold marker cut between two pieces of the file",
         PaddingTo(kPieceSize - 44) + SymbolLine("do_execve_common.isra.0.cold") +
             SymbolLine("do_execve_common.isra.0"),
         "do_execve_common.isra.0"},
        {"name longer than a piece, across two of them",
         PaddingTo(kPieceSize - 100) +
             SymbolLine("__do_execve_file." + std::string(kPieceSize, 'n')),
         "__do_execve_file." + std::string(kPieceSize, 'n')},
        {"module symbol keeps what follows its name",
         "ffffffffc0a01000 t do_execve_common.isra.1\t[quorvane]\n",
         "do_execve_common.isra.1\t[quorvane]"},
    };
    for (const TableCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        WriteKallsyms(entry.table);
        EXPECT_EQ(FindDoExecveSymbol(), entry.symbol);
    }
}

// No table is written into the fresh root, so opening it fails. The result is the same empty
// string as for a table without a match; the error line in the log is what tells the two apart.
TEST_F(DoExecveSymbolTest, UnreadableTableYieldsNothingAndIsLogged)
{
    EXPECT_EQ(FindDoExecveSymbol(), "");
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_ERROR, "read kernel symbol fail"));
}

TEST_F(DoExecveSymbolTest, LongTableIsScannedInSlicesOfAThousandLines)
{
    struct PaceCase {
        const char* label;
        std::string table;
        std::size_t pauses;
    };
    const PaceCase cases[] = {
        {"no match in 2500 lines", FillerLines(2500), 2},
        {"match at line 1999 stops before its pause",
         FillerLines(1999) + SymbolLine("do_execve_common.isra.4"), 1},
        {"short line at 999 is not paused on",
         FillerLines(999) + "short line\n" + FillerLines(1500), 1},
        {"999 lines", FillerLines(999), 0},
        {"blank lines count as lines", FillerLines(500) + std::string(500, '\n') + FillerLines(600),
         0},
        {"lines across pieces of the file keep their count", FillerLines(5000), 5},
    };
    for (const PaceCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        WriteKallsyms(entry.table);
        // The recorder belongs to the fixture and keeps its calls between rows, so each row starts
        // it empty.
        m_sleeps.Clear();

        FindDoExecveSymbol();

        EXPECT_EQ(m_sleeps.Calls().size(), entry.pauses);
        EXPECT_EQ(m_sleeps.CountOf(SleepCall::MILLISECONDS, kPacePause), entry.pauses);
    }
}

// The machine's own table, read apart from the module: fields split at any blank (a module
// symbol's "[module]" follows a tab), the first name that starts with a prefix and has no cold
// part.
std::string FirstExecRoutineIn(std::istream& table)
{
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        // Cold parts are skipped wherever ".cold" stands in the name, as in
        // "__do_execve_file.cold.1", which would otherwise pass the prefix test.
        if (!(fields >> address >> type >> name) || name.find(".cold") != std::string::npos) {
            continue;
        }
        for (const char* prefix : kPrefixes) {
            if (name.compare(0, std::strlen(prefix), prefix) == 0) {
                return name;
            }
        }
    }
    return "";
}

TEST_F(DoExecveSymbolTest, MachineTableGivesWhatAnIndependentScanFinds)
{
    // With the variable unset the search reads the machine's real table instead of the one under
    // m_root.
    sgtest::ScopedEnv machineRoot("OSTRUM_HOST_ROOT", nullptr);
    std::ifstream table("/proc/kallsyms");
    if (!table) {
        GTEST_SKIP() << "/proc/kallsyms cannot be read on this machine";
    }
    const std::string expected = FirstExecRoutineIn(table);
    // Many kernels have no such clone. Comparing two empty results would prove nothing, so the
    // test is skipped.
    if (expected.empty()) {
        GTEST_SKIP() << "no exec routine clone in this kernel's symbol table";
    }

    EXPECT_EQ(FindDoExecveSymbol(), expected);
}

TEST_F(DoExecveSymbolTest, CachedLookupNeverScans)
{
    WriteKallsyms(SymbolLine("do_execve_common.isra.1"));

    // The table holds a match, so an empty answer shows that the argument true leaves the table
    // alone and reads only the cache.
    EXPECT_EQ(GetDoExecveSymbol(true), "");
    EXPECT_EQ(Cache().GetDoExecveSymbol(), "");

    Cache().CacheDoExecveSymbol("do_execveat_common.isra.8");
    EXPECT_EQ(GetDoExecveSymbol(true), "do_execveat_common.isra.8");
}

TEST_F(DoExecveSymbolTest, ScanStoresOnlyAFoundSymbolInTheCache)
{
    WriteKallsyms(SymbolLine("do_execve_common.isra.1"));
    EXPECT_EQ(GetDoExecveSymbol(false), "do_execve_common.isra.1");
    EXPECT_EQ(Cache().GetDoExecveSymbol(), "do_execve_common.isra.1");

    // A later scan without a match returns an empty string but must not wipe the name found
    // earlier, so the cached value and the returned one differ here.
    WriteKallsyms(SymbolLine("do_execve"));
    EXPECT_EQ(GetDoExecveSymbol(false), "");
    EXPECT_EQ(Cache().GetDoExecveSymbol(), "do_execve_common.isra.1");
}

}  // namespace
