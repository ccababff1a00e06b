/*
 * Drains a fresh guard's events under a cap; a result of most + 1 means the cap ended the loop,
 * not an empty back-end.
 */
#include "common/GuardFetch.h"

#include "guard/SelfGuardMain.h"
#include "state/Singleton.h"

namespace sgfuzz {

std::size_t FetchEvents(bool kernelMode, std::size_t most)
{
    CSelfGuardMain* guard = CSingleton<CSelfGuardMain>::NewInstance();
    std::size_t fetched = 0;
    while (fetched <= most && guard->FectchEvent(kernelMode)) {
        ++fetched;
    }
    CSingleton<CSelfGuardMain>::RemoveInstance();
    return fetched;
}

}  // namespace sgfuzz
