/*
 * Decides how a console connection is checked: Init records the address, side and accepted user
 * ids and, unless the address is a Unix socket, builds a TLS context; Wrap then puts a descriptor
 * into the matching stream. Init has to succeed before Wrap, whose TLS streams get a pointer to
 * the context owned here.
 */
#include "ConsoleTrust.h"

#include <unistd.h>

#include "ConsoleTlsContext.h"
#include "TlsConsoleStream.h"
#include "UnixConsoleStream.h"

namespace zyn {

namespace {

constexpr uid_t kRootUid = 0;

}  // namespace

void CConsoleTrust::TlsContextFree::operator()(ssl_ctx_st* context) const
{
    SSL_CTX_free(context);
}

CConsoleTrust::CConsoleTrust() = default;

CConsoleTrust::~CConsoleTrust() = default;

bool CConsoleTrust::Init(const ConsoleAddress& address, ConsoleSide side,
                         const ConsoleCredentials& credentials, std::string& error)
{
    m_address = address;
    m_side = side;
    // Assigning the list, not appending to it, drops the ids of an earlier Init.
    m_trustedUids = {kRootUid, geteuid()};
    m_trustedUids.insert(m_trustedUids.end(), credentials.trustedUids.begin(),
                         credentials.trustedUids.end());
    if (address.kind == ConsoleAddress::UNIX) {
        m_pTls.reset();
        return true;
    }
    m_pTls.reset(detail::NewConsoleTlsContext(side, credentials, error));
    return m_pTls != nullptr;
}

std::unique_ptr<IConsoleStream> CConsoleTrust::Wrap(int fd) const
{
    if (m_address.kind == ConsoleAddress::UNIX) {
        return std::make_unique<detail::CUnixConsoleStream>(fd, m_trustedUids);
    }
    return std::make_unique<detail::CTlsConsoleStream>(fd, m_pTls.get(), m_side, m_address.host);
}

}  // namespace zyn
