// The download server's digest answer and image bytes, through the worker's image preparation
// (the digest check of the image on disk, then download, verification and placing), from a
// driver server of this process over plain HTTP. The input's sections:
//   0  switches: n the digest answers 404, i the image answers 404, m the digest is the MD5 of
//      section 2, o an image is on disk already (section 3), s the disk has 16 MiB free
//   1  the digest answer (unless m), 2 the image bytes, 3 the image already on disk
// Checked: an image the preparation accepts is the file on disk, and with m it is the image
// served.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "common/AgentScene.h"
#include "common/DriverServer.h"
#include "common/FuzzCheck.h"
#include "common/FuzzInput.h"
#include "install/InstallPaths.h"
#include "worker/DriverImage.h"
#include "worker/SelfGuardWorker.h"

namespace {

enum ImageSection {
    SECTION_FLAGS,
    SECTION_DIGEST,
    SECTION_IMAGE,
    SECTION_IMAGE_ON_DISK,
};

constexpr uint64_t kNearlyFullDisk = uint64_t{16} << 20;

void Publish(const std::vector<std::string>& sections)
{
    const std::string flags = sgfuzz::Section(sections, SECTION_FLAGS);
    const std::string image = sgfuzz::Section(sections, SECTION_IMAGE);
    const std::string digest = sgfuzz::HasFlag(flags, 'm')
                                   ? sgfuzz::Md5Hex(image)
                                   : sgfuzz::Section(sections, SECTION_DIGEST);
    sgfuzz::TheDriverServer().Publish(!sgfuzz::HasFlag(flags, 'n'), digest,
                                      !sgfuzz::HasFlag(flags, 'i'), image);
}

void CheckPrepared(const std::vector<std::string>& sections, const CDriverImage& image)
{
    sgfuzz::Require(image.IsRead(), "a prepared image is held");
    sgfuzz::Require(sgfuzz::Md5Hex(sgtest::ReadFile(GetDriverPath())) == image.Digest(),
                    "the image on disk is the one verified");
    if (sgfuzz::HasFlag(sgfuzz::Section(sections, SECTION_FLAGS), 'm')) {
        sgfuzz::Require(image.Digest() == sgfuzz::Md5Hex(sgfuzz::Section(sections, SECTION_IMAGE)),
                        "the image verified is the one served");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    sgfuzz::TheDriverServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> sections = sgfuzz::SplitSections(data, size);
    const std::string flags = sgfuzz::Section(sections, SECTION_FLAGS);
    sgfuzz::AgentScene scene;
    scene.Agent().WriteModuleConfig(sgfuzz::DownloadServerSetting(sgfuzz::TheDriverServer()));
    if (sgfuzz::HasFlag(flags, 'o')) {
        sgtest::WriteFile(scene.Agent().DriverPath(),
                          sgfuzz::Section(sections, SECTION_IMAGE_ON_DISK));
    }
    if (sgfuzz::HasFlag(flags, 's')) {
        zyn::test::SetDiskFreeSpace(kNearlyFullDisk, true);
    }
    Publish(sections);
    CSelfGuardWorker& worker = scene.Worker();
    bool needUpdate = false;
    std::string checkText;
    worker.IsDriverBinNeedUpdate(needUpdate, checkText);
    CDriverImage image;
    std::string errorText;
    if (worker.PrepareSelfGuardDriverBin(errorText, image) == SELF_GUARD_ERR_SUCCESS) {
        CheckPrepared(sections, image);
    }
    return 0;
}
