/*
 * Checks the decoding of a task parameter: Base64 text around a JSON block that nests check_info,
 * the --quorvane-config task and its command. A table drives ParseParamJsonMsg and compares its
 * result, its three outputs and its log lines; a second test covers GetStringFromJsonObj, which
 * reads one string member. The outputs hold sentinels before each decode, so the table also fixes
 * how far a refused parameter gets before decoding stops.
 */
#include "handlers/RtapParam.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "AlgorithmUtil.h"
#include "HandlerScene.h"
#include "LogMessage.h"

namespace {

constexpr char kLogSource[] = "SelfGuardCheckMsgHandler";
constexpr int kError = zyn::ZYN_LOG_ERROR;
constexpr char kBadJson[] = "invaild RTAP param json.";
constexpr char kNoCheckInfo[] = "there is no check_info";
constexpr char kNoKernelGray[] = "can not find kernelGray";

// What the outputs hold before the call, so that an untouched output shows.
constexpr char kUnwrittenCmdType[] = "unwritten cmd type";
constexpr char kUnwrittenVersion[] = "unwritten version";
// A bool has no spare value to mark it unwritten: a row that expects false shows a write, one that
// expects true does not by itself.
constexpr bool kUnwrittenKernelGray = true;

// The parameter block around one command object given as raw JSON.
std::string Block(const std::string& command)
{
    return R"({"check_info":{"--quorvane-config":)" + command + "}}";
}

std::string Install(const std::string& kernelGray)
{
    // The kernelGray argument is raw JSON: a bare true sends a boolean, while quotes inside the
    // argument make it a string, which is refused.
    return zyn::CAlgorithmUtil::toBase64(
        Block(R"({"cmdType":"install","version":"01_07","kernelGray":)" + kernelGray + "}"));
}

// Arrays nested past jsoncpp's stack limit, which makes its reader throw.
std::string DeeplyNestedBlock()
{
    return Block(R"({"cmdType":"uninstall","deep":)" +
                 sgtest::NestedArrays(sgtest::kBeyondReaderDepth) + "}");
}

// The three outputs of a decode.
struct Outputs {
    std::string cmdType = kUnwrittenCmdType;
    std::string version = kUnwrittenVersion;
    bool kernelGray = kUnwrittenKernelGray;
};

// Only the command type written.
Outputs Command(const std::string& cmdType)
{
    // Version and kernelGray keep their sentinels, which is how a row demands that they stay
    // untouched.
    Outputs outputs;
    outputs.cmdType = cmdType;
    return outputs;
}

Outputs Installed(const std::string& version, bool kernelGray)
{
    Outputs outputs = Command("install");
    outputs.version = version;
    outputs.kernelGray = kernelGray;
    return outputs;
}

// An install whose kernel gray was refused, after its version was read.
Outputs InstallRefused()
{
    // The refusal does not take back what was written: command type and version stay in the
    // outputs, so a caller must go by the result and not by them.
    return Installed("01_07", kUnwrittenKernelGray);
}

// The encoded block around one command object given as raw JSON.
std::string Encoded(const std::string& command)
{
    return zyn::CAlgorithmUtil::toBase64(Block(command));
}

struct ParamCase {
    const char* name;
    std::string param;
    bool accepted;
    Outputs outputs;
    sgtest::LogLines logged;
};

// A missing or mistyped command type is written as empty text and then refused, while a fault in
// the objects around it leaves the outputs untouched. Version and kernelGray are read for an
// install alone, so the other command types are accepted without them and log nothing about them.
std::vector<ParamCase> ParamCases()
{
    const std::string commented =
        "/* task */ {\"check_info\": {\"--quorvane-config\": {\n\"cmdType\": \"install\", // the "
        "driver\n\"version\": \"01_07\",\n\"kernelGray\": true}}}";
    const std::string beside = R"({"check_info":{"--other":{"cmdType":"x"},"--quorvane-config":)"
                               R"({"cmdType":"uninstall"}}})";
    const std::string uninstallWithParams =
        R"({"cmdType":"uninstall","version":"01_07","kernelGray":false})";
    // A missing version does not refuse an install: the output becomes empty, this line is logged
    // and the result is still true. A missing kernelGray does refuse it.
    const sgtest::LogLines noVersion = {{kError, "can not find string for key version"}};
    const sgtest::LogLines noCmdType = {{kError, "can not find string for key cmdType"}};
    const sgtest::LogLines noKernelGray = {{kError, kNoKernelGray}};
    // A block that is not a JSON object logs this line, and one without a check_info object logs
    // the next. A missing or mistyped task object inside check_info is refused without a line.
    const sgtest::LogLines badJson = {{kError, kBadJson}};
    const sgtest::LogLines noCheckInfo = {{kError, kNoCheckInfo}};
    const Outputs untouched;
    // Text that does not decode is refused without a line as well: exclamation marks are outside
    // the Base64 alphabet, ten characters are not a multiple of four, and the unencoded block
    // starts with a brace.
    const sgtest::LogLines none;
    return {
        {"install, kernel gray", Install("true"), true, Installed("01_07", true), none},
        {"install, no kernel gray", Install("false"), true, Installed("01_07", false), none},
        {"uninstall leaves version and kernel gray", Encoded(uninstallWithParams), true,
         Command("uninstall"), none},
        {"force uninstall", Encoded(R"({"cmdType":"force_uninstall"})"), true,
         Command("force_uninstall"), none},
        {"a type for the worker to refuse", Encoded(R"({"cmdType":"reinstall"})"), true,
         Command("reinstall"), none},
        {"comments in the block", zyn::CAlgorithmUtil::toBase64(commented), true,
         Installed("01_07", true), none},
        {"other tasks beside ours", zyn::CAlgorithmUtil::toBase64(beside), true,
         Command("uninstall"), none},
        // An install without a version is only logged.
        {"install without a version", Encoded(R"({"cmdType":"install","kernelGray":true})"), true,
         Installed("", true), noVersion},
        {"install with a number as version",
         Encoded(R"({"cmdType":"install","version":107,"kernelGray":false})"), true,
         Installed("", false), noVersion},
        // An install needs a boolean kernel gray.
        {"kernel gray as a string", Install(R"("true")"), false, InstallRefused(), noKernelGray},
        {"kernel gray as a number", Install("1"), false, InstallRefused(), noKernelGray},
        {"kernel gray null", Install("null"), false, InstallRefused(), noKernelGray},
        {"no kernel gray", Encoded(R"({"cmdType":"install","version":"01_07"})"), false,
         InstallRefused(), noKernelGray},
        // The command type.
        {"empty command type", Encoded(R"({"cmdType":""})"), false, Command(""), none},
        {"no command type", Encoded(R"({"version":"01_07"})"), false, Command(""), noCmdType},
        {"command type as a number", Encoded(R"({"cmdType":1})"), false, Command(""), noCmdType},
        {"command type in another case", Encoded(R"({"cmdtype":"install"})"), false, Command(""),
         noCmdType},
        // The objects around it.
        {"no task of ours",
         zyn::CAlgorithmUtil::toBase64(R"({"check_info":{"--other":{"cmdType":"install"}}})"),
         false, untouched, none},
        {"our task as a string", Encoded(R"("install")"), false, untouched, none},
        {"our task as an array", Encoded(R"([{"cmdType":"install"}])"), false, untouched, none},
        {"no check info",
         zyn::CAlgorithmUtil::toBase64(R"({"--quorvane-config":{"cmdType":"uninstall"}})"), false,
         untouched, noCheckInfo},
        {"check info as an array",
         zyn::CAlgorithmUtil::toBase64(R"({"check_info":[{"--quorvane-config":{}}]})"), false,
         untouched, noCheckInfo},
        // Blocks that are no JSON object.
        {"block not json", zyn::CAlgorithmUtil::toBase64("cmdType=install"), false, untouched,
         badJson},
        {"block as an array", zyn::CAlgorithmUtil::toBase64("[" + Block("{}") + "]"), false,
         untouched, badJson},
        {"block truncated", zyn::CAlgorithmUtil::toBase64(Block("{}").substr(0, 20)), false,
         untouched, badJson},
        {"block nested beyond the reader's limit",
         zyn::CAlgorithmUtil::toBase64(DeeplyNestedBlock()), false, untouched, badJson},
        // Text that is no Base64 of anything.
        {"empty parameter", "", false, untouched, none},
        {"base64 that does not decode", "eyJjaGVja19pbmZvIjp7!!", false, untouched, none},
        {"base64 cut short", Install("true").substr(0, 10), false, untouched, none},
        {"the block itself, not encoded", Block(R"({"cmdType":"uninstall"})"), false, untouched,
         none},
    };
}

TEST(RtapParam, BlockIsDecodedAndItsCommandValidated)
{
    for (const ParamCase& paramCase : ParamCases()) {
        SCOPED_TRACE(paramCase.name);
        // A new capture per row keeps one row's lines out of the next comparison.
        zyn::CLogCapture log;
        Outputs outputs;
        EXPECT_EQ(ParseParamJsonMsg(paramCase.param, outputs.cmdType, outputs.version,
                                    outputs.kernelGray),
                  paramCase.accepted);
        // The outputs are compared for refused rows too, since those fix what a failed call leaves
        // behind.
        EXPECT_EQ(outputs.cmdType, paramCase.outputs.cmdType);
        EXPECT_EQ(outputs.version, paramCase.outputs.version);
        EXPECT_EQ(outputs.kernelGray, paramCase.outputs.kernelGray);
        EXPECT_EQ(sgtest::LinesFrom(log, kLogSource), paramCase.logged);
    }
}

TEST(RtapParam, StringMemberIsReadOrItsKeyLogged)
{
    Json::Value object(Json::objectValue);
    object["name"] = "quorvane";
    object["empty"] = "";
    object["number"] = 7;
    object["list"] = Json::Value(Json::arrayValue);
    // An empty member and a missing one return the same empty text, so the log line is what tells
    // them apart.
    struct {
        const char* key;
        const char* text;
        bool logged;
    } const cases[] = {
        {"name", "quorvane", false}, {"empty", "", false},  {"number", "", true},
        {"list", "", true},          {"missing", "", true},
    };
    for (const auto& memberCase : cases) {
        SCOPED_TRACE(memberCase.key);
        zyn::CLogCapture log;
        EXPECT_EQ(GetStringFromJsonObj(object, memberCase.key), memberCase.text);
        const sgtest::LogLines expected =
            memberCase.logged ? sgtest::LogLines{{kError, std::string("can not find string for "
                                                                      "key ") +
                                                              memberCase.key}}
                              : sgtest::LogLines{};
        EXPECT_EQ(sgtest::LinesFrom(log, kLogSource), expected);
    }
    zyn::CLogCapture log;
    // jsoncpp's lookup by name raises an error on a string value, so the type has to be checked
    // before the member is looked up. The caller gets empty text and the same line as for a
    // missing key.
    EXPECT_EQ(GetStringFromJsonObj(Json::Value("not an object"), "name"), "");
    EXPECT_TRUE(log.HasLine(kLogSource, kError, "can not find string for key name"));
}

}  // namespace
