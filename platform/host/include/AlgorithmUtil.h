#pragma once

#include <cstddef>
#include <string>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CAlgorithmUtil {
public:
    // The 16-byte MD5 of the whole file (as md5sum computes it), read in slices of `slice`
    // bytes with a pause of `pauseMs` between slices through the host's sleep; empty on failure.
    static std::string GetFileMD5BySlice_s(const std::string& path, std::size_t slice,
                                           unsigned int pauseMs);
    // Lower-case hexadecimal.
    static std::string toHex(const std::string& bytes);
    static std::string toBase64(const std::string& bytes);
    // Empty for text that is not valid Base64.
    static std::string fromBase64(const std::string& text);
};

}  // namespace zyn
