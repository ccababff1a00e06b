#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ConsoleCredentials.h"
#include "ConsoleSocket.h"
#include "ConsoleStream.h"
#include "ZynExport.h"

struct ssl_ctx_st;

namespace zyn {

// Which end of its connections a process is: an agent or a control client connects, the
// console accepts.
enum class ConsoleSide { CONNECTING, ACCEPTING };

// How one end of the console wire checks its peers at one address, and over TCP proves itself:
// set up once, then wrapping every connection made or accepted there. A Unix-socket peer must
// run as root, as this process's uid or as a uid the credentials name; a TCP peer must show a
// certificate of the credentials' authorities (a connecting end also checks that it names the
// address connected to).
class ZYN_EXPORT CConsoleTrust {
public:
    CConsoleTrust();
    ~CConsoleTrust();

    CConsoleTrust(const CConsoleTrust&) = delete;
    CConsoleTrust& operator=(const CConsoleTrust&) = delete;

    // False, with the reason, for TCP without all three files of the credentials or with files
    // TLS cannot use.
    bool Init(const ConsoleAddress& address, ConsoleSide side,
              const ConsoleCredentials& credentials, std::string& error);
    // The stream over a connected descriptor, which it takes over.
    std::unique_ptr<IConsoleStream> Wrap(int fd) const;

private:
    struct TlsContextFree {
        void operator()(ssl_ctx_st* context) const;
    };

    ConsoleAddress m_address;
    ConsoleSide m_side = ConsoleSide::CONNECTING;
    std::vector<uid_t> m_trustedUids;
    std::unique_ptr<ssl_ctx_st, TlsContextFree> m_pTls;
};

}  // namespace zyn
