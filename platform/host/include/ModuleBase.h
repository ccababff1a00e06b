#pragma once

#include "ZynExport.h"

// A module the agent loads and drives from its control thread: started, polled and stopped.
class ZYN_EXPORT IModuleBase {
public:
    virtual bool IsWork() = 0;
    virtual bool StartWork() = 0;
    virtual bool StopWork() = 0;

protected:
    // The agent deletes a module through its own class, never through this interface.
    ~IModuleBase() = default;
};
