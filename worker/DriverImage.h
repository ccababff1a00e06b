#pragma once

#include <string>

#include "SelfGuardUtil/UniqueFd.h"

// A driver image read once from its file into sealed memory, which nobody can change any more:
// the digest is taken of this copy and the load reads this copy, so what is loaded is what was
// verified, whatever happens to the file in between.
class CDriverImage {
public:
    CDriverImage() = default;
    CDriverImage(const CDriverImage&) = delete;
    CDriverImage& operator=(const CDriverImage&) = delete;

    // Copies the regular file `name` of `dir` (a link there is not followed) of at most the
    // module image bound. False with errno set; the object then holds no image.
    bool Read(int dir, const std::string& name);
    bool IsRead() const { return m_fd.Valid(); }
    // Names the sealed copy, for as long as this object holds it, so that path-based readers
    // read exactly it.
    std::string Path() const;
    // Its digest, as the download server publishes digests.
    std::string Digest() const;
    void Forget() { m_fd.Reset(); }

private:
    CUniqueFd m_fd;
};
