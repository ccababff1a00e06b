#pragma once

#include <string>
#include <vector>

namespace sgtest {

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path() + "/" + relative.
    std::string operator/(const std::string& relative) const;

private:
    std::string m_path;
};

// Creates the parent directories as needed; fails the current test on error.
void WriteFile(const std::string& path, const std::string& content);
void MakeDirs(const std::string& path);
void Symlink(const std::string& target, const std::string& linkPath);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

enum class Entry { MISSING, FILE, DIRECTORY };
// Puts a file with `content`, a directory or nothing at `path`.
void MakeEntry(const std::string& path, Entry entry, const std::string& content);

// A line of /proc/modules listing the kernel module `name`.
std::string ModuleLine(const std::string& name);

// Sets (or, with nullptr, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_bHadValue;
    std::string m_oldValue;
};

// A system-root fixture: OSTRUM_HOST_ROOT points at a fresh temporary tree.
class HostRoot {
public:
    HostRoot();

    const std::string& Path() const { return m_dir.Path(); }
    // The fixture path of an absolute system path ("/proc/modules" -> <root>/proc/modules).
    std::string operator/(const std::string& systemPath) const;
    void WriteFile(const std::string& systemPath, const std::string& content) const;
    // proc/<pid>/task/<tid>/stack for each entry of `stacks` (pid, tid, text).
    struct TaskStack {
        int pid;
        int tid;
        std::string stack;
    };
    void MakeProcTree(const std::vector<TaskStack>& stacks) const;

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

}  // namespace sgtest
