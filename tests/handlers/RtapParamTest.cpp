#include "handlers/RtapParam.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "AlgorithmUtil.h"
#include "LogMessage.h"
#include "relaunch/RelaunchFixture.h"

namespace {

constexpr char kLogSource[] = "SelfGuardCheckMsgHandler";
constexpr int kError = zyn::ZYN_LOG_ERROR;
constexpr char kBadJson[] = "invaild RTAP param json.";
constexpr char kNoCheckInfo[] = "there is no check_info";
constexpr char kNoKernelGray[] = "can not find kernelGray";

// What the outputs hold before the call, so that an untouched output shows.
constexpr char kUnwrittenCmdType[] = "unwritten cmd type";
constexpr char kUnwrittenVersion[] = "unwritten version";
constexpr bool kUnwrittenKernelGray = true;

// The parameter block around one command object given as raw JSON.
std::string Block(const std::string& command)
{
    return R"({"check_info":{"--quorvane-config":)" + command + "}}";
}

std::string Encoded(const std::string& block)
{
    return zyn::CAlgorithmUtil::toBase64(block);
}

std::string Install(const std::string& kernelGray)
{
    return Encoded(Block(R"({"cmdType":"install","version":"01_07","kernelGray":)" + kernelGray +
                         "}"));
}

// Arrays nested past jsoncpp's stack limit, which makes its reader throw.
std::string DeeplyNestedBlock()
{
    constexpr int kDepth = 5000;
    return Block(R"({"cmdType":"uninstall","deep":)" + std::string(kDepth, '[') +
                 std::string(kDepth, ']') + "}");
}

struct ParamCase {
    const char* name;
    std::string param;
    bool accepted;
    std::string cmdType;
    std::string version;
    bool kernelGray;
    sgtest::LogLines logged;
};

std::vector<ParamCase> ParamCases()
{
    const std::string noCmd = kUnwrittenCmdType;
    const std::string noVersion = kUnwrittenVersion;
    const bool noGray = kUnwrittenKernelGray;
    return {
        {"install, kernel gray", Install("true"), true, "install", "01_07", true, {}},
        {"install, no kernel gray", Install("false"), true, "install", "01_07", false, {}},
        {"uninstall leaves version and kernel gray",
         Encoded(Block(R"({"cmdType":"uninstall","version":"01_07","kernelGray":false})")), true,
         "uninstall", noVersion, noGray, {}},
        {"force uninstall", Encoded(Block(R"({"cmdType":"force_uninstall"})")), true,
         "force_uninstall", noVersion, noGray, {}},
        {"a type for the worker to refuse", Encoded(Block(R"({"cmdType":"reinstall"})")), true,
         "reinstall", noVersion, noGray, {}},
        {"comments in the block",
         Encoded("/* task */ {\"check_info\": {\"--quorvane-config\": {\n"
                 "\"cmdType\": \"install\", // the driver\n\"version\": \"01_07\",\n"
                 "\"kernelGray\": true}}}"),
         true, "install", "01_07", true, {}},
        {"other tasks beside ours",
         Encoded(R"({"check_info":{"--other":{"cmdType":"x"},"--quorvane-config":)"
                 R"({"cmdType":"uninstall"}}})"),
         true, "uninstall", noVersion, noGray, {}},
        // An install without a version is only logged.
        {"install without a version", Encoded(Block(R"({"cmdType":"install","kernelGray":true})")),
         true, "install", "", true, {{kError, "can not find string for key version"}}},
        {"install with a number as version",
         Encoded(Block(R"({"cmdType":"install","version":107,"kernelGray":false})")), true,
         "install", "", false, {{kError, "can not find string for key version"}}},
        // An install needs a boolean kernel gray.
        {"kernel gray as a string", Install(R"("true")"), false, "install", "01_07", noGray,
         {{kError, kNoKernelGray}}},
        {"kernel gray as a number", Install("1"), false, "install", "01_07", noGray,
         {{kError, kNoKernelGray}}},
        {"kernel gray null", Install("null"), false, "install", "01_07", noGray,
         {{kError, kNoKernelGray}}},
        {"no kernel gray", Encoded(Block(R"({"cmdType":"install","version":"01_07"})")), false,
         "install", "01_07", noGray, {{kError, kNoKernelGray}}},
        // The command type.
        {"empty command type", Encoded(Block(R"({"cmdType":""})")), false, "", noVersion, noGray,
         {}},
        {"no command type", Encoded(Block(R"({"version":"01_07"})")), false, "", noVersion, noGray,
         {{kError, "can not find string for key cmdType"}}},
        {"command type as a number", Encoded(Block(R"({"cmdType":1})")), false, "", noVersion,
         noGray, {{kError, "can not find string for key cmdType"}}},
        {"command type in another case", Encoded(Block(R"({"cmdtype":"install"})")), false, "",
         noVersion, noGray, {{kError, "can not find string for key cmdType"}}},
        // The objects around it.
        {"no task of ours", Encoded(R"({"check_info":{"--other":{"cmdType":"install"}}})"), false,
         noCmd, noVersion, noGray, {}},
        {"our task as a string", Encoded(Block(R"("install")")), false, noCmd, noVersion, noGray,
         {}},
        {"our task as an array", Encoded(Block(R"([{"cmdType":"install"}])")), false, noCmd,
         noVersion, noGray, {}},
        {"no check info", Encoded(R"({"--quorvane-config":{"cmdType":"uninstall"}})"), false,
         noCmd, noVersion, noGray, {{kError, kNoCheckInfo}}},
        {"check info as an array",
         Encoded(R"({"check_info":[{"--quorvane-config":{"cmdType":"uninstall"}}]})"), false, noCmd,
         noVersion, noGray, {{kError, kNoCheckInfo}}},
        // Blocks that are no JSON object.
        {"block not json", Encoded("cmdType=install"), false, noCmd, noVersion, noGray,
         {{kError, kBadJson}}},
        {"block as an array", Encoded("[" + Block(R"({"cmdType":"uninstall"})") + "]"), false,
         noCmd, noVersion, noGray, {{kError, kBadJson}}},
        {"block truncated", Encoded(Block(R"({"cmdType":"uninstall"})").substr(0, 20)), false,
         noCmd, noVersion, noGray, {{kError, kBadJson}}},
        {"block nested beyond the reader's limit", Encoded(DeeplyNestedBlock()), false, noCmd,
         noVersion, noGray, {{kError, kBadJson}}},
        // Text that is no Base64 of anything.
        {"empty parameter", "", false, noCmd, noVersion, noGray, {}},
        {"base64 that does not decode", "eyJjaGVja19pbmZvIjp7!!", false, noCmd, noVersion, noGray,
         {}},
        {"base64 cut short", Install("true").substr(0, 10), false, noCmd, noVersion, noGray, {}},
        {"the block itself, not encoded", Block(R"({"cmdType":"uninstall"})"), false, noCmd,
         noVersion, noGray, {}},
    };
}

TEST(RtapParam, BlockIsDecodedAndItsCommandValidated)
{
    for (const ParamCase& paramCase : ParamCases()) {
        SCOPED_TRACE(paramCase.name);
        zyn::CLogCapture log;
        std::string cmdType = kUnwrittenCmdType;
        std::string version = kUnwrittenVersion;
        bool kernelGray = kUnwrittenKernelGray;
        EXPECT_EQ(ParseParamJsonMsg(paramCase.param, cmdType, version, kernelGray),
                  paramCase.accepted);
        EXPECT_EQ(cmdType, paramCase.cmdType);
        EXPECT_EQ(version, paramCase.version);
        EXPECT_EQ(kernelGray, paramCase.kernelGray);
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
    struct {
        const char* key;
        const char* text;
        bool logged;
    } const cases[] = {
        {"name", "quorvane", false}, {"empty", "", false}, {"number", "", true},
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
    EXPECT_EQ(GetStringFromJsonObj(Json::Value("not an object"), "name"), "");
    EXPECT_TRUE(log.HasLine(kLogSource, kError, "can not find string for key name"));
}

}  // namespace
