// quorvane-emu: shows the state of a sandbox's emulated driver and injects tamper records.

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EventRecord.h"
#include "SharedDriver.h"

namespace {

constexpr char kHostRootVariable[] = "OSTRUM_HOST_ROOT";
// Exit status for a command line that cannot be carried out, and for an exception that reaches
// main. A missing root or a failing driver gives 1 instead.
constexpr int kUsageError = 2;
constexpr char kHelpOption[] = "--help";
constexpr std::size_t kUsageWidth = 80;
constexpr int kDecimal = 10;
constexpr int kOctal = 8;
// /proc/<pid>/stat: "pid (comm) state ppid ..."; the parent is the second field after the name.
constexpr int kParentFieldAfterName = 2;

using Options = std::map<std::string, std::string>;

// What inject takes beside the tamper type, with what each names.
struct InjectOption {
    const char* name;
    const char* value;
};

// Serves both as the list of accepted names and as the source of the usage text. An option added
// here is accepted by Inject at once but has no effect until AttemptOf reads it.
constexpr InjectOption kInjectOptions[] = {
    {"--pid", "N"},        {"--comm", "C"},        {"--signal", "N"},      {"--path", "F"},
    {"--new-path", "G"},   {"--flags", "N"},       {"--length", "N"},      {"--mode", "OCTAL"},
    {"--attr", "N"},       {"--src-pid", "N"},     {"--src-comm", "C"},    {"--src-path", "P"},
    {"--parent-pid", "N"}, {"--parent-comm", "C"}, {"--parent-path", "P"},
};

bool IsInjectOption(const std::string& name)
{
    for (const InjectOption& option : kInjectOptions) {
        if (name == option.name) {
            return true;
        }
    }
    return false;
}

void PrintUsage(std::FILE* out)
{
    std::string types;
    for (const std::string& type : quorvane::TamperTypes()) {
        types += (types.empty() ? "" : "|") + type;
    }
    std::string options;
    std::size_t lineStart = 0;
    for (const InjectOption& option : kInjectOptions) {
        const std::string shown = std::string(" [") + option.name + " " + option.value + "]";
        // Wraps before an option that would overrun the width, not counting the indentation. The
        // first six options take 72 characters and "--length" needs 13 more, so 85 exceeds 80 and
        // it starts the second line.
        if (options.size() - lineStart + shown.size() > kUsageWidth) {
            options += "\n           ";
            lineStart = options.size();
        }
        options += shown;
    }
    std::fprintf(out,
                 "usage: quorvane-emu [--root DIR] show [--json]\n"
                 "       quorvane-emu [--root DIR] inject %s\n"
                 "           %s\n"
                 "       quorvane-emu [--root DIR] release [TEXT]   (no TEXT: the machine's)\n"
                 "       quorvane-emu --help\n"
                 "DIR defaults to $%s. The actor defaults to the tool's parent process.\n",
                 types.c_str(), options.c_str(), kHostRootVariable);
}

// Gives an empty string when the file cannot be opened, as when the process has already gone.
std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string ExePath(int pid)
{
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // returns -1 and ends as an empty path.
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

int ParentOf(int pid)
{
    const std::string stat = FirstLine("/proc/" + std::to_string(pid) + "/stat");
    // A process name may itself hold spaces and parentheses, so the search runs from the end. In
    // "42 (a) b) S 7 1" the last one closes the name, leaving "S" as the first field and 7 as the
    // parent.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int index = 0; index < kParentFieldAfterName && fields >> field;) {
        ++index;
    }
    return std::atoi(field.c_str());
}

std::string CommOf(int pid)
{
    return pid > 0 ? FirstLine("/proc/" + std::to_string(pid) + "/comm") : std::string();
}

std::string Option(const Options& options, const std::string& name, const std::string& fallback)
{
    const auto found = options.find(name);
    return found != options.end() ? found->second : fallback;
}

// An absent option counts as "0". The whole text has to be a number: an empty value, trailing
// characters as in "12x", or an overflow throws std::invalid_argument, which main reports.
unsigned long long Number(const Options& options, const std::string& name, int base)
{
    const std::string text = Option(options, name, "0");
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        throw std::invalid_argument("not a number for " + name + ": " + text);
    }
    return value;
}

// The fallback is used only when the option is absent; a malformed value still throws.
int32_t Pid(const Options& options, const std::string& name, int fallback)
{
    return options.count(name) != 0 ? static_cast<int32_t>(Number(options, name, kDecimal))
                                    : fallback;
}

// Fills what the command line leaves out from /proc. The order matters: the actor's pid comes
// first, since its name, path and parent are looked up from it, and the parent's name and path
// then follow from the parent's pid. Giving only "--src-pid" therefore describes that process and
// its real parent.
quorvane::TamperAttempt AttemptOf(const std::string& type, const Options& options)
{
    quorvane::TamperAttempt attempt;
    attempt.type = type;
    attempt.time = static_cast<uint64_t>(time(nullptr));
    attempt.srcPid = Pid(options, "--src-pid", getppid());
    attempt.srcComm = Option(options, "--src-comm", CommOf(attempt.srcPid));
    attempt.srcPath = Option(options, "--src-path", ExePath(attempt.srcPid));
    attempt.parentPid = Pid(options, "--parent-pid", ParentOf(attempt.srcPid));
    attempt.parentComm = Option(options, "--parent-comm", CommOf(attempt.parentPid));
    attempt.parentPath = Option(options, "--parent-path", ExePath(attempt.parentPid));
    attempt.dstPid = Pid(options, "--pid", 0);
    // Without "--pid" the target pid is 0, for which CommOf returns an empty name without reading
    // /proc.
    attempt.dstComm = Option(options, "--comm", CommOf(attempt.dstPid));
    attempt.signal = static_cast<int32_t>(Number(options, "--signal", kDecimal));
    attempt.path = Option(options, "--path", "");
    attempt.path2 = Option(options, "--new-path", "");
    // These options share the record's single argument, so if several are given the last in this
    // array wins, whatever their order on the command line. Base 0 accepts "16", "0x10" and "020"
    // alike.
    const char* argNames[] = {"--flags", "--length", "--attr"};
    for (const char* name : argNames) {
        if (options.count(name) != 0) {
            attempt.arg = Number(options, name, 0);
        }
    }
    if (options.count("--mode") != 0) {
        // Read as octal without needing a leading zero, so "755" gives 493. It comes last and so
        // overrides the three options above.
        attempt.arg = Number(options, "--mode", kOctal);
    }
    return attempt;
}

// What keeps `root` from being a system root; empty when it is a directory.
std::string RootProblem(const std::string& root)
{
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
        return errno == ENOENT ? "does not exist"
                               : std::string("cannot be read: ") + std::strerror(errno);
    }
    return S_ISDIR(info.st_mode) ? std::string() : "is not a directory";
}

// The driver of the system root the tool was given, reached once the command line holds. Its
// state is made below the root on first use: a mistyped root would get a driver of its own that
// no agent sees, so only a root that exists is used.
class CToolDriver {
public:
    explicit CToolDriver(const std::string& root) : m_strRoot(root), m_driver(root) {}

    // Null, with the reason on standard error, when the root is no directory.
    quorvane::CSharedDriver* Get()
    {
        // The root is checked at each call, so callers can validate their arguments first and
        // report usage errors without a root being needed. The pointer handed out is valid only as
        // long as this object.
        const std::string problem = RootProblem(m_strRoot);
        if (problem.empty()) {
            return &m_driver;
        }
        std::fprintf(stderr,
                     "quorvane-emu: the system root %s %s: give an existing directory, the "
                     "sandbox's system root (the agent's %s)\n",
                     m_strRoot.c_str(), problem.c_str(), kHostRootVariable);
        return nullptr;
    }

private:
    std::string m_strRoot;
    quorvane::CSharedDriver m_driver;
};

// Expects the tamper type followed by name and value pairs, as in "kill --pid 42 --signal 9". The
// record is built before the driver is asked for, so an unknown type or a bad number ends the
// command without touching the sandbox's state.
int Inject(CToolDriver& driver, const std::vector<std::string>& args)
{
    // One type plus whole pairs makes an odd count; an even count means an option has lost its
    // value.
    if (args.empty() || args.size() % 2 != 1) {
        PrintUsage(stderr);
        return kUsageError;
    }
    Options options;
    for (std::size_t index = 1; index + 1 < args.size(); index += 2) {
        if (!IsInjectOption(args[index])) {
            PrintUsage(stderr);
            return kUsageError;
        }
        // A repeated option keeps its last value.
        options[args[index]] = args[index + 1];
    }
    std::string record;
    if (!quorvane::MakeEventRecord(AttemptOf(args[0], options), record)) {
        std::fprintf(stderr, "quorvane-emu: unknown tamper type %s\n", args[0].c_str());
        return kUsageError;
    }
    quorvane::CSharedDriver* shared = driver.Get();
    if (shared == nullptr) {
        return 1;
    }
    if (!shared->PushEvent(record)) {
        // PushEvent leaves its reason in errno, so nothing that could change errno may come
        // between the call and this message.
        std::fprintf(stderr, "quorvane-emu: not queued: %s\n",
                     errno == ENODEV ? "the driver is not loaded" : std::strerror(errno));
        return 1;
    }
    std::printf("queued %s\n", quorvane::DescribeEventRecord(record).c_str());
    return 0;
}

// Both output forms of show are made from this value, so they cannot disagree. List items are
// stored as strings because PrintState reads them as such.
Json::Value StateJson(const quorvane::SharedDriverState& state)
{
    const quorvane::DriverState& driver = state.driver;
    Json::Value root(Json::objectValue);
    root["loaded"] = driver.loaded;
    root["status"] = driver.status;
    root["workMode"] = driver.workMode;
    root["hooksAttached"] = driver.hooksAttached;
    root["version"] = driver.version;
    root["parameters"] = driver.parameters;
    root["release"] = state.release;
    // Assigned even when there is nothing to add, so an empty list appears as an empty array and
    // not as a missing key.
    root["safePaths"] = Json::Value(Json::arrayValue);
    for (const std::string& path : driver.safePaths) {
        root["safePaths"].append(path);
    }
    root["openers"] = Json::Value(Json::arrayValue);
    for (const quorvane::DeviceOpener& opener : state.openers) {
        // Written as pid:fd, for example "42:3" for descriptor 3 of process 42.
        root["openers"].append(std::to_string(opener.pid) + ":" + std::to_string(opener.fd));
    }
    root["events"] = Json::Value(Json::arrayValue);
    for (const std::string& event : driver.events) {
        root["events"].append(quorvane::DescribeEventRecord(event));
    }
    return root;
}

void PrintState(const Json::Value& state)
{
    // These keys, and the lists below, must match the ones StateJson writes: an unknown key reads
    // as null on a const value and would be printed without an error.
    const char* scalars[] = {"loaded",  "status",     "workMode", "hooksAttached",
                             "version", "parameters", "release"};
    for (const char* key : scalars) {
        std::printf(
            "%-14s %s\n", key,
            state[key].isString() ? state[key].asCString() : state[key].toStyledString().c_str());
    }
    const char* lists[] = {"safePaths", "openers", "events"};
    for (const char* key : lists) {
        std::printf("%-14s %u\n", key, state[key].size());
        for (const Json::Value& item : state[key]) {
            std::printf("  %s\n", item.asCString());
        }
    }
}

int Show(CToolDriver& driver, const std::vector<std::string>& args)
{
    // "--json" is accepted only as the sole argument; anything else is a usage error.
    const bool json = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !json) {
        PrintUsage(stderr);
        return kUsageError;
    }
    quorvane::CSharedDriver* shared = driver.Get();
    if (shared == nullptr) {
        return 1;
    }
    quorvane::SharedDriverState state;
    if (!shared->Snapshot(state)) {
        std::fprintf(stderr, "quorvane-emu: cannot read %s: %s\n", shared->StatePath().c_str(),
                     std::strerror(errno));
        return 1;
    }
    const Json::Value shown = StateJson(state);
    if (json) {
        Json::StreamWriterBuilder builder;
        // An empty indentation puts the whole document on one line, which suits scripts.
        builder["indentation"] = "";
        std::printf("%s\n", Json::writeString(builder, shown).c_str());
    } else {
        PrintState(shown);
    }
    return 0;
}

int Release(CToolDriver& driver, const std::vector<std::string>& args)
{
    // No kernel release starts with a dash: that is an option this command does not know.
    if (args.size() > 1 || (!args.empty() && args[0].rfind('-', 0) == 0)) {
        PrintUsage(stderr);
        return kUsageError;
    }
    quorvane::CSharedDriver* shared = driver.Get();
    if (shared == nullptr) {
        return 1;
    }
    // An empty release stands for the machine's own: uname keeps the real value when the driver's
    // release is empty.
    const std::string release = args.empty() ? std::string() : args[0];
    if (!shared->SetRelease(release)) {
        std::fprintf(stderr, "quorvane-emu: cannot set the release: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("uname reports %s\n", release.empty() ? "the machine's release" : release.c_str());
    return 0;
}

// Settles the root, then hands the remaining arguments to the command. "--root" counts only as the
// first argument and wins over the environment variable; it is removed with its value so that the
// command comes to the front.
int Run(std::vector<std::string> args)
{
    const char* fromEnvironment = std::getenv(kHostRootVariable);
    std::string root = fromEnvironment != nullptr ? fromEnvironment : "";
    if (args.size() >= 2 && args[0] == "--root") {
        root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // Comes before the root check, so help works outside a sandbox too.
    if (!args.empty() && args[0] == kHelpOption) {
        PrintUsage(stdout);
        return 0;
    }
    if (root.empty() || root == "/" || args.empty()) {
        PrintUsage(stderr);
        return kUsageError;
    }
    CToolDriver driver(root);
    // Copied because the erase below shifts the arguments.
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "show") {
        return Show(driver, args);
    }
    if (command == "inject") {
        return Inject(driver, args);
    }
    if (command == "release") {
        return Release(driver, args);
    }
    PrintUsage(stderr);
    return kUsageError;
}

}  // namespace

// Edge: the program's entry; nothing escapes it.
int main(int argc, char** argv) noexcept
{
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvane-emu: %s\n", error.what());
        // Number throws for a malformed option value, so such a mistake ends with the same status
        // as other usage errors.
        return kUsageError;
    }
}
