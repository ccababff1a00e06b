#pragma once

#include <string>

#include "SelfGuardUtil/UniqueFd.h"

// The program a removal runs, held open from its check to its start so that what runs is
// exactly what was checked. For a driver the agent daemon installed it is a fresh copy of the
// daemon, made in a private directory (mode 0700) beside the daemon's own directory and
// removed with that directory when the object goes; for a driver of the old program it is that
// program.
// Either source is accepted only as a regular file of root or of this process's user that
// neither group nor others may write: the program runs with the agent's rights.
class CUninstallProgram {
public:
    CUninstallProgram() = default;
    ~CUninstallProgram();

    CUninstallProgram(const CUninstallProgram&) = delete;
    CUninstallProgram& operator=(const CUninstallProgram&) = delete;

    // False (nothing held) when the owner names no acceptable program or the copy fails; the
    // failure is logged.
    bool Prepare(const std::string& owner);
    // Adds execute permission for owner, group and others, as the program needs to run.
    bool MakeExecutable() const;

    int Fd() const { return m_program.Get(); }
    // The name the program runs under: its argv[0] and what the log shows.
    const std::string& Path() const { return m_strPath; }

private:
    bool PrepareCopy(const std::string& owner, int source);

    CUniqueFd m_program;
    std::string m_strPath;
    // Set while a copy exists: the directory beside the owner's and the copy's private
    // directory in it.
    CUniqueFd m_baseDir;
    std::string m_strPrivateDir;
};
