#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/main/OwnTempDir.h"

namespace sgtest {

// Where one process would run more than one test, each selected test runs in a process of its
// own instead, as under ctest: what the module keeps process-wide (one-way switches, signal
// hooks, singletons) never passes from one test to the next. A single selected test runs here,
// in a TMPDIR of its own.
class TestIsolation : public testing::Environment {
public:
    // `arguments`: the command line as given, before gtest took its flags out.
    explicit TestIsolation(std::vector<std::string> arguments);

    void SetUp() override;
    void TearDown() override;

private:
    std::vector<std::string> m_arguments;
    std::unique_ptr<OwnTempDir> m_pOwnTempDir;
};

}  // namespace sgtest
