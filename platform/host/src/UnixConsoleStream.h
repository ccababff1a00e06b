#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ConsoleStream.h"
#include "UniqueFd.h"

namespace zyn {
namespace detail {

// A Unix-socket connection whose peer is known by its kernel credentials (for a connection
// made, those of the process that listens): it opens only for a peer running as a trusted uid.
class CUnixConsoleStream : public IConsoleStream {
public:
    CUnixConsoleStream(int fd, std::vector<uid_t> trustedUids);

    int Fd() const override { return m_fd.Get(); }
    Step Open() override;
    std::string Refusal() const override { return m_strRefusal; }
    Step Read(char* buffer, std::size_t size, std::size_t& moved) override;
    Step Write(const char* data, std::size_t size, std::size_t& moved) override;

private:
    CUniqueFd m_fd;
    const std::vector<uid_t> m_trustedUids;
    std::string m_strRefusal;
};

}  // namespace detail
}  // namespace zyn
