#pragma once

#include <string>

#include "SelfGuardUtil/UniqueFd.h"

// Directories of the agent's tree as the module writes in them: reached without following a
// link below the directory the host named, so that a link planted in the tree cannot send a
// write or a removal elsewhere. Every descriptor is close-on-exec; failures leave errno set.

// `dir` itself, as the host's configuration names it (a link in that path is the host's
// choice, not a plant).
CUniqueFd OpenAgentDir(const std::string& dir);

// The directory `relative` ("a/b/c", "" for the base itself) below `base`, each part opened
// without following a link; with `create`, missing parts are made (mode 0755).
CUniqueFd OpenAgentSubDir(int base, const std::string& relative, bool create);

// The parent directory of `path` as OpenAgentDir opens it, and the last part of the path;
// fails (ENOENT) when the path ends in no file name.
CUniqueFd OpenParentDir(const std::string& path, std::string& name);

// A new directory of this process's user with mode 0700 below `dir`, named "." + `prefix` and
// a random suffix; `name` receives its name.
CUniqueFd MakePrivateDir(int dir, const std::string& prefix, std::string& name);

// Removes the private directory `name` below `dir` and the files in it, without following a
// link; true when it is gone.
bool RemovePrivateDir(int dir, const std::string& name);

// A random suffix for new names, in hexadecimal.
std::string RandomNameSuffix();
