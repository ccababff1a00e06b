/*
 * Writes the current time, as decimal seconds, into a flag file in the client directory.
 */
#include "ShutdownMarker.h"

#include <ctime>

#include "FileUtil.h"
#include "relaunch/RelaunchFiles.h"

namespace agent {

bool WriteShutdownMarker(const std::string& clientDir)
{
    return zyn::CFileUtil::WriteNewFile(ShutdownMarkerPath(clientDir),
                                        std::to_string(static_cast<long long>(std::time(nullptr))),
                                        true);
}

std::string ShutdownMarkerPath(const std::string& clientDir)
{
    // Joined without a separator, so one of the two parts has to bring the slash.
    return clientDir + kShutdownFlagFile;
}

}  // namespace agent
