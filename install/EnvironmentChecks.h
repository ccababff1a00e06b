#pragma once

#include <string>

#include "state/Export.h"

// The first loaded kernel module that conflicts with the driver; empty when none is.
SG_EXPORT std::string IsContainBlackDriver();

// The lower-cased text of the first running process (ascending id) of a conflicting product;
// empty when none runs. Paces itself with short sleeps, so it may take seconds.
SG_EXPORT std::string IsContainBlackSoftware();
