/*
 * Hands every caller one shared logger, built on first use.
 */
#include "SelfGuardUtil/SelfGuardLog.h"

zyn::CLogMessage& SelfGuardLogger()
{
    static zyn::CLogMessage logger;
    return logger;
}
