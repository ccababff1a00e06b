#pragma once

#include <string>
#include <vector>

#include "SelfGuardUtil/WalkDir.h"
#include "state/Export.h"

// State of one search, shared by the walk over /proc and the nested walks over each process's
// task directory.
class SG_EXPORT MyWalkDirContext : public WalkDirContext {
public:
    MyWalkDirContext();
    ~MyWalkDirContext() override;

    bool m_bFound;
    std::vector<std::string> m_vecKeywords;
    // The whole text of the matching stack.
    std::string m_strStack;
};

// True when some thread's kernel stack contains every keyword (an empty list matches the first
// readable stack); `stack` receives that stack's text, or is emptied when none matched. The
// first match in walk order wins.
SG_EXPORT bool SearchTaskStack(const std::vector<std::string>& keywords, std::string& stack);
SG_EXPORT bool SearchTaskStack(const std::string& keyword, std::string& stack);

// Walk callbacks of the search. CheckEntry keeps process and thread directories: names that are
// whole decimal numbers.
SG_EXPORT bool CheckEntry(const std::string& dir, const std::string& name, WalkDirContext* context,
                          WalkType type);
// Walks the task directory of each process; stops the /proc walk once a stack matched.
SG_EXPORT bool OnProcCallback(const std::string& dir, const std::string& name,
                              WalkDirContext* context, WalkType type);
// Reads one thread's stack and records it when it holds every keyword; stops at a match.
SG_EXPORT bool OnTaskCallback(const std::string& dir, const std::string& name,
                              WalkDirContext* context, WalkType type);
