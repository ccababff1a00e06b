#pragma once

#include <map>
#include <string>
#include <vector>

namespace sgtest {

// Environment changes for a child: name -> value; an empty value removes the variable.
using EnvChanges = std::map<std::string, std::string>;

// This process's environment with the changes made, one "NAME=value" text per variable.
std::vector<std::string> ChangedEnvironment(const EnvChanges& changes);

// What exec takes: a pointer to each text, then a null.
std::vector<char*> Pointers(std::vector<std::string>& texts);

}  // namespace sgtest
