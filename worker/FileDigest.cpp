/*
 * Computes a file's MD5 slice by slice, with a pause setting of 10 ms, and returns it as
 * hexadecimal text.
 */
#include "worker/FileDigest.h"

#include <cstddef>

#include "AlgorithmUtil.h"

namespace {

constexpr std::size_t kDigestSlice = 51200;
constexpr unsigned int kDigestSlicePauseMs = 10;

}  // namespace

std::string GetFileDigestText(const std::string& path)
{
    return zyn::CAlgorithmUtil::toHex(
        zyn::CAlgorithmUtil::GetFileMD5BySlice_s(path, kDigestSlice, kDigestSlicePauseMs));
}
