/*
 * Settles which file a plugin entry is launched from and which version text belongs to it. An
 * ordinary program has to exist below the agent root, while for the driver the owner file decides.
 * The table tests build a new RelaunchScene for each row, so files, root path and captured log
 * start afresh. Results are checked together with the log, because a refused path and a missing
 * program both come back as an empty string.
 */
#include "relaunch/PluginPath.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

#include "HostTestControl.h"
#include "RelaunchScene.h"
#include "StringUtil.h"
#include "common/Fixture.h"
#include "install/InstallPaths.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterReboot";
constexpr char kVexscanPath[] = "plugins/vexscan/vexscan";

// The texts go through Expand() because the temporary directories are known only at run time. The
// stage function runs after the vexscan program is installed and before the path is checked.
struct PathCase {
    const char* name;
    const char* path;
    std::function<void(const sgtest::RelaunchScene&)> stage;
    const char* expected;  // with "{root}" and "{outside}"
    const char* refusal;   // logged at level 3; nullptr: none
};

void Nothing(const sgtest::RelaunchScene& /*scene*/) {}

void Install(const sgtest::RelaunchScene& scene, const std::string& path)
{
    sgtest::RelaunchScene::InstallProgram(scene.Expand(path), "1.0");
}

TEST(PluginPath, PluginProgramLiesBelowTheAgentRoot)
{
    // Puts a real program at the outside location, so the refusal is due to where it lies and not
    // to a missing file.
    const auto outsider = [](const sgtest::RelaunchScene& scene) {
        Install(scene, "{outside}/outsider/outsider");
    };
    // A ".." component is refused wherever the path ends up: "../agent/plugins/vexscan/vexscan"
    // names the installed program and is still turned down, while "..vexscan" is an ordinary name.
    // An accepted path is the root, a slash and the entry as written, so "./" and "//" survive in
    // the result. A missing program, a directory or an empty path yields "" without a log line.
    const PathCase cases[] = {
        {"program below the root", kVexscanPath, Nothing, "{root}/plugins/vexscan/vexscan",
         nullptr},
        {"current-directory components", "./plugins//vexscan/vexscan", Nothing,
         "{root}/./plugins//vexscan/vexscan", nullptr},
        {"a name that only begins with two dots", "..vexscan/vexscan",
         [](const sgtest::RelaunchScene& scene) { Install(scene, "{root}/..vexscan/vexscan"); },
         "{root}/..vexscan/vexscan", nullptr},
        {"missing program", "plugins/gridcheck/gridcheck", Nothing, "", nullptr},
        {"directory", "plugins/vexscan", Nothing, "", nullptr},
        {"empty path", "", Nothing, "", nullptr},
        {"absolute path", "{outside}/outsider/outsider", outsider, "",
         "{outside}/outsider/outsider is not a path below the agent root"},
        {"climbing out", "../outside/outsider/outsider", outsider, "",
         "../outside/outsider/outsider is not a path below the agent root"},
        {"climbing out and back", "../agent/plugins/vexscan/vexscan", Nothing, "",
         "../agent/plugins/vexscan/vexscan is not a path below the agent root"},
        {"ending in ..", "plugins/vexscan/..", Nothing, "",
         "plugins/vexscan/.. is not a path below the agent root"},
    };
    for (const PathCase& pathCase : cases) {
        SCOPED_TRACE(pathCase.name);
        const sgtest::RelaunchScene scene;
        sgtest::RelaunchScene::InstallProgram(scene.Root() / kVexscanPath, "1.0");
        pathCase.stage(scene);
        const std::string path = scene.Expand(pathCase.path);
        EXPECT_EQ(GetAndCheckPluginPath(path, false), scene.Expand(pathCase.expected));
        if (pathCase.refusal != nullptr) {
            EXPECT_TRUE(scene.Log().HasLine(kLogSource, zyn::ZYN_LOG_ERROR,
                                            scene.Expand(pathCase.refusal)));
            // The version beside a refused program is not read either.
            EXPECT_EQ(GetPluginVersion(path), "");
        } else {
            // The records are not filtered by source here, so a line from another module fails the
            // row too.
            EXPECT_TRUE(scene.Log().Records().empty());
        }
    }
}

TEST(PluginPath, WithoutAgentRootNoPluginIsFound)
{
    const sgtest::RelaunchScene scene;
    sgtest::RelaunchScene::InstallProgram(scene.Root() / kVexscanPath, "1.0");
    // The program is on disk, so the empty answers below come from the missing root alone. The
    // scene puts the former root path back when it ends.
    scene.Client().PathInfo().SetOstrumRootPath("");
    EXPECT_EQ(GetAndCheckPluginPath(kVexscanPath, false), "");
    EXPECT_EQ(GetPluginVersion(kVexscanPath), "");
}

TEST(PluginPath, DriverIsRelaunchedOnlyByTheExecutableThatInstalledIt)
{
    struct OwnerCase {
        const char* name;
        std::function<std::string(const std::string& self)> owner;  // nullptr: no owner file
        bool image;
        bool found;
    };
    // Backslashes in the owner text count as slashes, but letter case matters. In the last row the
    // owner is right and only the image is gone, which gives an empty path without a refusal in
    // the log.
    const OwnerCase cases[] = {
        {"this executable", [](const std::string& self) { return self; }, true, true},
        {"this executable written with backslashes",
         [](const std::string& self) { return zyn::CStringUtil::stringReplace(self, "/", "\\"); },
         true, true},
        {"this executable in other case",
         [](const std::string& self) {
             std::string upper;
             for (const char c : self) {
                 // toupper() is undefined for negative values, which a plain char can hold for
                 // non-ASCII bytes in the temporary path; hence the cast to unsigned char.
                 upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             return upper;
         },
         true, false},
        {"another executable", [](const std::string&) { return std::string("/opt/other/Braxell"); },
         true, false},
        {"image missing", [](const std::string& self) { return self; }, false, false},
    };
    for (const OwnerCase& ownerCase : cases) {
        SCOPED_TRACE(ownerCase.name);
        const sgtest::RelaunchScene scene;
        scene.InstallDriverOwnedBySelf();
        // The same text that InstallDriverOwnedBySelf() registers as the application's own path,
        // so an owner function that returns it unchanged means a match.
        const std::string self = scene.Root() / "Braxell";
        const std::string owner = ownerCase.owner(self);
        // Has to follow InstallDriverOwnedBySelf(), which writes this file as well and would
        // overwrite the row's owner.
        sgtest::WriteFile(scene.Root() / "Quorvane/driver_owner.txt", owner);
        const std::string image = GetDriverPath();
        if (!ownerCase.image) {
            ASSERT_EQ(std::remove(image.c_str()), 0);
        }
        // The entry's own path plays no part for the driver.
        EXPECT_EQ(GetAndCheckPluginPath("/etc/passwd", true), ownerCase.found ? image : "");
        // The log shows the owner with its backslashes already turned into slashes, so the
        // expected line is built the same way.
        const bool refused = scene.Log().HasLine(
            kLogSource, zyn::ZYN_LOG_ERROR,
            "driver owner " + zyn::CStringUtil::stringReplace(owner, "\\", "/") + " is not self");
        // A refusal is expected only where the image exists and the path is still not returned,
        // that is, where the owner was the reason. For the other-case row this is !false && true;
        // for the missing image it is !false && false.
        EXPECT_EQ(refused, !ownerCase.found && ownerCase.image);
    }
}

TEST(PluginPath, VersionIsTheFileBesideTheProgramAsItStands)
{
    struct VersionCase {
        const char* name;
        const char* content;  // nullptr: no file
        std::string version;
    };
    // Blanks and line feeds are part of the version, so "1.0" and "1.0\n" are two versions. The
    // long row holds 64 digits and "xyz": 67 bytes, of which the first 64 come back.
    const VersionCase cases[] = {
        {"plain", "1.0", "1.0"},
        {"line feed kept", "1.0\n", "1.0\n"},
        {"blanks kept", " 1.0 ", " 1.0 "},
        {"no file", nullptr, ""},
        {"cut at 64 bytes", "0123456789012345678901234567890123456789012345678901234567890123xyz",
         "0123456789012345678901234567890123456789012345678901234567890123"},
    };
    for (const VersionCase& versionCase : cases) {
        SCOPED_TRACE(versionCase.name);
        const sgtest::RelaunchScene scene;
        // InstallProgram() writes cur_version even for an empty version, so the row without a file
        // has something to remove and std::remove() can be required to succeed.
        sgtest::RelaunchScene::InstallProgram(scene.Root() / kVexscanPath, "");
        const std::string file = scene.Root() / "plugins/vexscan/cur_version";
        if (versionCase.content == nullptr) {
            ASSERT_EQ(std::remove(file.c_str()), 0);
        } else {
            sgtest::WriteFile(file, versionCase.content);
        }
        EXPECT_EQ(GetPluginVersion(kVexscanPath), versionCase.version);
    }
}

TEST(PluginPath, PlainAgentRestartRelaunchesNothing)
{
    // Starts non-empty to show that the out-parameter is cleared even though the answer is false.
    std::string lockPath = "stale";
    EXPECT_FALSE(IsLaunchPluginAfterBraxellRestart("vexscan", "/opt/ostrum/vexscan", lockPath));
    EXPECT_EQ(lockPath, "");
}

}  // namespace
