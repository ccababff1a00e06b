#pragma once

#include <string>

#include "state/Export.h"

// The relaunch state files are stored scrambled: byte i is XORed with byte (i mod 8) of a fixed
// key, so the same call scrambles and unscrambles and the length never changes.
SG_EXPORT std::string EncryptOrDecryptSring(const std::string& text);

// The base-10 text of `value`, without a line feed, scrambled; replaces the whole file.
SG_EXPORT bool WriteIntToFile(const std::string& path, int value);
// 0 when the file is missing, empty or not a regular file; the unscrambled text converted in
// base 10 otherwise (a leading number counts, values beyond int are held at its limits).
SG_EXPORT int ReadIntFromFile(const std::string& path);
