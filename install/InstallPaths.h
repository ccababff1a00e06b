#pragma once

#include <string>

#include "SelfGuardUtil/UniqueFd.h"
#include "state/Export.h"

// The kernel module; also the old driver program's process and file name.
inline constexpr char kSelfGuardDriverName[] = "Quorvane";

// Built afresh on every call from the agent's root, the distribution and the kernel release.

// True for a main distribution the driver is built for (exact names); "centos_stream" is
// rewritten to "centos", whose builds it uses.
SG_EXPORT bool IsMainSupportOS(std::string& osName);

// "kernel/<distribution>/Quorvane.ko.<release>" for a main distribution, otherwise (or when
// useOtherDir) "kernel/other/Quorvane.ko.<release>"; empty without OS information or release.
SG_EXPORT std::string GetKoSubPath(bool useOtherDir);

// "<agent root>/Quorvane"; empty while the agent's root is unknown.
SG_EXPORT std::string GetSelfGuardInstallDir();

// The driver image for this system, "<install dir>/<ko sub path>"; empty (and logged) when
// the system cannot be told.
SG_EXPORT std::string GetDriverPath();

// The install directory, or `relative` below it, reached from the agent's root without
// following a link; with `create` missing directories are made. Invalid (errno set) when that
// fails or the agent's root is unknown.
CUniqueFd OpenSelfGuardInstallDir(const std::string& relative, bool create);

// "<install dir>/driver_owner.txt"; empty while the install directory does not exist.
SG_EXPORT std::string GetDriverOwnerFilePath();

// The executable recorded as the driver's owner, unchanged and untrimmed; the old driver
// program "<install dir>/Quorvane" when the owner file cannot be read; empty without an
// install directory.
SG_EXPORT std::string GetSelfGuardDriverOwnerPath();

// Records this process's executable as the owner unless it already is; the file is replaced
// whole, never written through a link.
SG_EXPORT bool WriteSelfGuardDriverOwnerPath();

// True also when there is no owner file to remove; a link in its place goes, never what it
// names.
SG_EXPORT bool RemoveSelfGuardDriverOwnerFile();
