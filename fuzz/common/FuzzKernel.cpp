/*
 * Gives one fuzz input an emptied system root and an emulated driver, and undoes both afterwards.
 * Members initialise in declaration order, so the root must stay declared before the driver built
 * on it. Objects must not overlap in time, as a second one would empty the first one's root.
 */
#include "common/FuzzKernel.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "DriverContract.h"
#include "common/Fixture.h"
#include "common/FuzzCheck.h"
#include "kernel/EmulatedDriverScope.h"
#include "kernel/KGuard.h"

namespace sgfuzz {

namespace {

constexpr char kRootVariable[] = "OSTRUM_HOST_ROOT";

// Made once, emptied for every input; it goes with the process's temporary directory.
std::string MakeEmptyRoot()
{
    static const sgtest::TempDir s_base;
    const std::string root = s_base / "system";
    std::error_code error;
    std::filesystem::remove_all(root, error);
    // An existing directory makes create_directory return false without an error, which also fails
    // the check.
    Require(!error && std::filesystem::create_directory(root, error), "an empty system root");
    Require(::setenv(kRootVariable, root.c_str(), 1) == 0, "OSTRUM_HOST_ROOT set");
    return root;
}

}  // namespace

FuzzKernel::FuzzKernel()
    : m_root(MakeEmptyRoot()),
      m_driver(m_root),
      m_previous(SetKernelCalls(sgtest::EmulatedKernelCalls()))
{
}

FuzzKernel::~FuzzKernel()
{
    // Runs first, while the emulated kernel calls are still installed.
    kguard_exit();
    SetKernelCalls(m_previous);
    std::error_code error;
    std::filesystem::remove_all(m_root, error);
}

void FuzzKernel::WriteFile(const std::string& systemPath, const std::string& content) const
{
    sgtest::WriteFile(*this / systemPath, content);
}

void FuzzKernel::ListDriver() const
{
    WriteFile(quorvane::kModulesPath, std::string(quorvane::kModuleLine) + "\n");
}

}  // namespace sgfuzz
