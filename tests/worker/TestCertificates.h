#pragma once

// The tests' throwaway authority is the one the download server for local runs makes.

#include "CertificateAuthority.h"

namespace sgtest {

using console::CertifiedKey;
using TestCertificateAuthority = console::CCertificateAuthority;

}  // namespace sgtest
