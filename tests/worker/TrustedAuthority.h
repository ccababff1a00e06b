#pragma once

#include "TestCertificates.h"

namespace sgtest {

// The authority that every HTTPS request of this test process trusts, in place of the system's
// bundle, through the host's trust setting; made on first use.
const TestCertificateAuthority& TrustedAuthority();

}  // namespace sgtest
