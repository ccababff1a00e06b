#include "HostLog.h"

namespace zyn {
namespace detail {

CLogMessage& HostLogger()
{
    // Never destroyed: the host's threads may still log while the process exits.
    static CLogMessage* s_pLogger = new CLogMessage();
    return *s_pLogger;
}

}  // namespace detail
}  // namespace zyn
