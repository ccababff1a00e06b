/*
 * Holds the one logger behind SG_LOG, initialized thread-safely by C++.
 */
#include "LoaderLog.h"

zyn::CLogMessage& LoaderLogger()
{
    static zyn::CLogMessage* const s_pLogger = new zyn::CLogMessage();
    return *s_pLogger;
}
