/*
 * Runs the shared-library wrapper against the system's real loader: probing, loading, resolving
 * symbols and reporting errors. A library already in the process serves the successful cases, a
 * path to a file that does not exist serves the failing one, and a library not otherwise in use
 * shows that the destructor unloads.
 */
#include "LibLoader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/Fixture.h"

namespace {

// Linked into every C++ program, so always present in this process.
constexpr char kLoadedLibrary[] = "libm.so.6";
constexpr char kKnownSymbol[] = "cos";
constexpr char kMissingSymbol[] = "no_such_symbol_in_libm";
// A library of the C library package that nothing here links.
constexpr char kUnusedLibrary[] = "libBrokenLocale.so.1";

using CosFunction = double (*)(double);

TEST(LibLoader, LibraryLoadedByTheProcessIsReportedAsLoaded)
{
    zyn::CLibLoader loader(kLoadedLibrary);

    EXPECT_TRUE(loader.isload());
}

TEST(LibLoader, LoadedLibraryResolvesAKnownSymbol)
{
    zyn::CLibLoader loader(kLoadedLibrary);
    ASSERT_TRUE(loader.load()) << loader.error();

    void* symbol = loader.resolve(kKnownSymbol);

    ASSERT_NE(symbol, nullptr) << loader.error();
    // The cosine of 0 is exactly 1, so the call shows that the address belongs to the wanted
    // function and is not merely non-null.
    EXPECT_DOUBLE_EQ(reinterpret_cast<CosFunction>(symbol)(0.0), 1.0);
}

TEST(LibLoader, UnknownSymbolResolvesToNullWithErrorText)
{
    zyn::CLibLoader loader(kLoadedLibrary);
    ASSERT_TRUE(loader.load()) << loader.error();

    EXPECT_EQ(loader.resolve(kMissingSymbol), nullptr);
    EXPECT_NE(loader.error().find(kMissingSymbol), std::string::npos) << loader.error();
}

TEST(LibLoader, MissingFileFailsToLoadWithErrorTextNamingIt)
{
    sgtest::TempDir dir;
    // Nothing creates this file in the temporary directory, so loading fails whatever the host has
    // installed.
    const std::string path = dir / "libsecguard.so";
    zyn::CLibLoader loader(path);

    EXPECT_FALSE(loader.isload());
    EXPECT_FALSE(loader.load());
    EXPECT_NE(loader.error().find(path), std::string::npos) << loader.error();
    EXPECT_EQ(loader.resolve(kKnownSymbol), nullptr);
}

TEST(LibLoader, ResolveBeforeLoadFails)
{
    zyn::CLibLoader loader(kLoadedLibrary);

    EXPECT_EQ(loader.resolve(kKnownSymbol), nullptr);
    EXPECT_FALSE(loader.error().empty());
}

TEST(LibLoader, DestructorUnloadsWhatItLoadedAndProbingKeepsNothing)
{
    // Unloading can be observed only if nobody else holds the library; otherwise it would stay
    // loaded after the destructor and the last check would fail.
    if (zyn::CLibLoader(kUnusedLibrary).isload()) {
        GTEST_SKIP() << kUnusedLibrary << " is already loaded in this process";
    }
    {
        zyn::CLibLoader loader(kUnusedLibrary);
        ASSERT_TRUE(loader.load()) << loader.error();
        EXPECT_TRUE(loader.isload());
        // This second loader probes and is destroyed while the first still holds the library, so a
        // reference kept by the probe would show up in the check after the block.
        EXPECT_TRUE(zyn::CLibLoader(kUnusedLibrary).isload());
    }

    EXPECT_FALSE(zyn::CLibLoader(kUnusedLibrary).isload());
}

}  // namespace
