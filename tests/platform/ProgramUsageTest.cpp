/*
 * Runs the build's programs with help requests and unknown options, and checks the exit status,
 * the stream that carries the usage and the silence of the other stream. One test walks the table;
 * each row gets a fresh directory and a child whose standard error goes to a file there, which
 * keeps the two streams apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProcessRun.h"
#include "common/Fixture.h"

namespace {

constexpr int kUsageError = 2;
constexpr char kUsagePrefix[] = "usage: ";
// Stands for a fresh directory of the case's own: a program that wrongly starts its work
// writes nowhere else.
constexpr char kRoot[] = "ROOT";

// How a program is asked, and where its usage must appear.
enum class Stream { OUT, ERR };

// `program` serves twice, as the file to run and as the name the usage line must show; `usage` is
// the stream expected to carry that line.
struct UsageCase {
    const char* program;
    std::vector<std::string> args;
    int status;
    Stream usage;
};

// `--help` is an answer (standard output, 0); an option nobody knows is a mistake (standard
// error, 2). Neither may start the program's work.
const UsageCase kCases[] = {
    {"Braxell", {"--help"}, 0, Stream::OUT},
    {"Braxell", {"--no-such-option"}, kUsageError, Stream::ERR},
    {"ostrum-console", {"--help"}, 0, Stream::OUT},
    {"ostrum-console", {"serve", "--help"}, 0, Stream::OUT},
    {"ostrum-console", {"send", "--help"}, 0, Stream::OUT},
    {"ostrum-console", {"--no-such-option"}, kUsageError, Stream::ERR},
    {"ostrum-console", {"serve", "--no-such-option"}, kUsageError, Stream::ERR},
    {"ostrum-console", {"elsewhere", "--help"}, kUsageError, Stream::ERR},
    {"ostrum-driver-server", {"--help"}, 0, Stream::OUT},
    {"ostrum-driver-server", {"--root", kRoot, "--help"}, 0, Stream::OUT},
    {"ostrum-driver-server", {"--no-such-option", "x"}, kUsageError, Stream::ERR},
    {"ostrum-certs", {"--help"}, 0, Stream::OUT},
    {"ostrum-certs", {"--dir", kRoot, "--help"}, 0, Stream::OUT},
    {"ostrum-certs", {"--no-such-option", "x"}, kUsageError, Stream::ERR},
    {"quorvane-emu", {"--help"}, 0, Stream::OUT},
    {"quorvane-emu", {"--root", kRoot, "--help"}, 0, Stream::OUT},
    {"quorvane-emu", {"--no-such-option"}, kUsageError, Stream::ERR},
    {"quorvane-emu",
     {"--root", kRoot, "inject", "kill", "--no-such-option", "1"},
     kUsageError,
     Stream::ERR},
    {"quorvane-emu", {"--root", kRoot, "release", "--no-such-option"}, kUsageError, Stream::ERR},
};

// Labels a failure with the command line of its row, since all rows share one test.
std::string Shown(const UsageCase& usage)
{
    std::string line = usage.program;
    for (const std::string& arg : usage.args) {
        line += " " + arg;
    }
    return line;
}

TEST(ProgramUsage, HelpGoesToStandardOutputAndAnUnknownOptionToStandardErrorWithStatusTwo)
{
    for (const UsageCase& usage : kCases) {
        SCOPED_TRACE(Shown(usage));
        const sgtest::TempDir dir;
        const std::string errorFile = dir / "stderr";
        std::vector<std::string> argv = {sgtest::BuiltProgram(usage.program)};
        for (const std::string& arg : usage.args) {
            // Only an argument that is exactly ROOT is replaced. The path put in its place is not
            // created beforehand.
            argv.push_back(arg == kRoot ? dir / "root" : arg);
        }
        sgtest::CChildProcess child(argv, {}, errorFile);
        // A program that wrongly starts work and reads its input meets the end at once instead of
        // running into the time bound.
        child.CloseInput();
        ASSERT_TRUE(child.Started());
        // Comes before both streams are read: only after the child has ended are the pipe's text
        // and the error file complete.
        EXPECT_EQ(child.Wait(), usage.status);
        const std::string out = child.Output();
        const std::string err = sgtest::ReadFile(errorFile);
        const std::string& shown = usage.usage == Stream::OUT ? out : err;
        const std::string& silent = usage.usage == Stream::OUT ? err : out;
        // For ostrum-certs this is "usage: ostrum-certs ". The closing space rules out a longer
        // program name, and since the text is searched for anywhere, an error message may precede
        // it.
        const std::string expected = kUsagePrefix + std::string(usage.program) + " ";
        EXPECT_NE(shown.find(expected), std::string::npos) << shown;
        EXPECT_EQ(silent, "");
    }
}

}  // namespace
