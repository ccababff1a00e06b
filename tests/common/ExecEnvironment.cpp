/*
 * Builds the environment texts and the null-terminated pointer array for an exec call, starting
 * from this process's own environment.
 */
#include "common/ExecEnvironment.h"

extern char** environ;

namespace sgtest {

std::vector<std::string> ChangedEnvironment(const EnvChanges& changes)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An entry without '=' is compared whole, as find then gives npos.
        if (changes.count(text.substr(0, text.find('='))) == 0) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) {
            env.push_back(name + "=" + value);
        }
    }
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        // The pointers lead into `texts`, which must outlive them unchanged.
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace sgtest
