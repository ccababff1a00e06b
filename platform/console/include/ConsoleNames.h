#pragma once

#include <string>

namespace console {

// What the module's numbers mean to a person at the console: a protection state, a client
// mode, the error code of a task result. Empty for a number the module does not give.
std::string StateMeaning(long long state);
std::string ModeMeaning(long long mode);
std::string ErrorCodeMeaning(long long errCode);

// Every client mode with a meaning, one line each, for the help.
std::string ModeTable();

}  // namespace console
