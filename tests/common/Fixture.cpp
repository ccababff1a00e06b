/*
 * Gives tests files, directories and environment variables that are put back or removed when their
 * objects go. HostRoot joins the two: it makes a temporary tree and points an environment variable
 * at it, so absolute system paths can be mapped into that tree. The file helpers report errors as
 * gtest failures.
 */
#include "common/Fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace sgtest {

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "selfguard-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    fs::remove_all(m_path, error);
}

std::string TempDir::operator/(const std::string& relative) const
{
    return m_path + "/" + relative;
}

void MakeDirs(const std::string& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    ASSERT_FALSE(error) << "create_directories " << path << ": " << error.message();
}

void WriteFile(const std::string& path, const std::string& content)
{
    // A fatal failure in MakeDirs returns only from MakeDirs, so the code below still runs.
    MakeDirs(fs::path(path).parent_path().string());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void Symlink(const std::string& target, const std::string& linkPath)
{
    MakeDirs(fs::path(linkPath).parent_path().string());
    std::error_code error;
    fs::create_symlink(target, linkPath, error);
    ASSERT_FALSE(error) << "symlink " << linkPath << ": " << error.message();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A file that cannot be opened reads as empty text, with no test failure.
    return content.str();
}

bool Exists(const std::string& path)
{
    std::error_code error;
    // symlink_status does not follow links, so a dangling symlink counts as existing.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

void MakeEntry(const std::string& path, Entry entry, const std::string& content)
{
    if (entry == Entry::FILE) {
        WriteFile(path, content);
    } else if (entry == Entry::DIRECTORY) {
        MakeDirs(path);
    }
}

std::string ModuleLine(const std::string& name)
{
    return name + " 16384 0 - Live 0xffffffffc0a00000\n";
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : m_name(name), m_bHadValue(false)
{
    if (const char* old = std::getenv(name.c_str())) {
        m_bHadValue = true;
        // Copied now, because the setenv or unsetenv below may invalidate the pointer from getenv.
        m_oldValue = old;
    }
    if (value != nullptr) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (m_bHadValue) {
        setenv(m_name.c_str(), m_oldValue.c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

// m_dir is declared before m_env, so its path exists when the variable is set. Destruction runs
// the other way: the variable is restored before the tree is removed.
HostRoot::HostRoot() : m_dir(), m_env("OSTRUM_HOST_ROOT", m_dir.Path().c_str()) {}

std::string HostRoot::operator/(const std::string& systemPath) const
{
    // No separator is added, as `systemPath` brings its own leading slash.
    return m_dir.Path() + systemPath;
}

void HostRoot::WriteFile(const std::string& systemPath, const std::string& content) const
{
    // The qualifier is needed, because the member of the same name hides the free function.
    sgtest::WriteFile(*this / systemPath, content);
}

void HostRoot::MakeProcTree(const std::vector<TaskStack>& stacks) const
{
    for (const TaskStack& entry : stacks) {
        WriteFile(
            "/proc/" + std::to_string(entry.pid) + "/task/" + std::to_string(entry.tid) + "/stack",
            entry.stack);
    }
}

}  // namespace sgtest
