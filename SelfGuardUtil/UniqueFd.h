#pragma once

#include <unistd.h>

// Owns one descriptor and closes it when the scope ends.
class CUniqueFd {
public:
    explicit CUniqueFd(int fd = -1) : m_nFd(fd) {}
    ~CUniqueFd() { Close(); }

    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    CUniqueFd(CUniqueFd&& other) noexcept : m_nFd(other.Release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }

    int Get() const { return m_nFd; }
    bool Valid() const { return m_nFd >= 0; }
    void Reset(int fd = -1)
    {
        Close();
        m_nFd = fd;
    }
    // Hands the descriptor over without closing it.
    int Release()
    {
        const int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }
    // Closes now; Linux frees the number even when close reports failure, so it is forgotten
    // either way.
    bool Close()
    {
        const int fd = Release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_nFd;
};
