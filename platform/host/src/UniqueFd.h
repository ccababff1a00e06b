#pragma once

#include <unistd.h>

namespace zyn {
namespace detail {

// Owns a descriptor and closes it when the scope ends.
class CUniqueFd {
public:
    explicit CUniqueFd(int fd = -1) : m_nFd(fd) {}
    ~CUniqueFd() { Close(); }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_nFd; }
    bool Valid() const { return m_nFd >= 0; }
    void Reset(int fd)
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
    // Closes now and reports the result, so a failed write-back is not lost.
    bool Close()
    {
        const int fd = m_nFd;
        m_nFd = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int m_nFd;
};

}  // namespace detail
}  // namespace zyn
