#pragma once

#include "TestCertificates.h"

namespace sgtest {

// The authority that every HTTPS request of this test process trusts, in place of the system's
// bundle; made on first use. The host's HTTP service has no setting for a trust anchor, so the
// test process adds it to each libcurl handle the service creates; certificate and host name
// verification stay exactly as the service sets them.
const TestCertificateAuthority& TrustedAuthority();

}  // namespace sgtest
