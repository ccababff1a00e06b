#pragma once

#include <string>

// The digest of a driver file as the download server publishes it and the known old driver
// builds are listed: its MD5 in lowercase hexadecimal, read in slices with short pauses so a
// large file never holds the disk for long. Empty when the file cannot be read.
std::string GetFileDigestText(const std::string& path);
