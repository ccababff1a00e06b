/*
 * Looks through the kernel stacks of running threads for one that contains a set of keywords. An
 * outer walk over the proc directory calls OnProcCallback, which starts an inner walk over each
 * process's task directory, where OnTaskCallback reads and tests the stacks. Both walks share one
 * context that carries the keywords in and the match out. A callback returns true to go on and
 * false to stop its own walk, so the found flag in the context is what carries a match from the
 * inner walk to the outer one.
 */
#include "SelfGuardUtil/SearchTaskStack.h"

#include <fcntl.h>

#include <utility>

#include "FileUtil.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "StringUtil.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SearchTaskStack";

constexpr char kProcDir[] = "/proc";
constexpr char kTaskDir[] = "/task";
constexpr char kStackFile[] = "/stack";

bool ContainsAll(const std::string& text, const std::vector<std::string>& keywords)
{
    // Keywords may appear in any order and may overlap; with no keywords the loop does not run and
    // the text matches.
    for (const std::string& keyword : keywords) {
        if (text.find(keyword) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Only regular files are read (a fifo would block); vanished or unreadable threads yield false
// and are passed over. Inside a walk the stack is opened relative to the task directory the
// walk holds open; a stack file is one record, which the kernel hands over in one read.
bool ReadStack(const WalkDirContext& context, const std::string& dir, const std::string& name,
               std::string& text)
{
    const std::string threadStack = name + kStackFile;
    // Without a directory descriptor in the context, the stack is reached by its full path
    // instead.
    if (context.m_nDirFd >= 0) {
        return zyn::CFileUtil::ReadFileAtOnce(context.m_nDirFd, threadStack, text,
                                              kMaxWholeFileSize);
    }
    return zyn::CFileUtil::ReadFileAtOnce(AT_FDCWD, dir + "/" + threadStack, text,
                                          kMaxWholeFileSize);
}

}  // namespace

MyWalkDirContext::MyWalkDirContext() : m_bFound(false) {}

MyWalkDirContext::~MyWalkDirContext() = default;

bool SearchTaskStack(const std::vector<std::string>& keywords, std::string& stack)
{
    MyWalkDirContext context;
    context.m_vecKeywords = keywords;
    // The outcome is read from the context, not from the walk itself.
    WalkDir(GetSystemRootPath(kProcDir), OnProcCallback, &context, WALK_TYPE_DIR);
    stack = context.m_strStack;
    return context.m_bFound;
}

bool SearchTaskStack(const std::string& keyword, std::string& stack)
{
    return SearchTaskStack(std::vector<std::string>{keyword}, stack);
}

bool CheckEntry(const std::string& /*dir*/, const std::string& name, WalkDirContext* /*context*/,
                WalkType /*type*/)
{
    bool ok = false;
    // Only whether the name converts matters, not the number: "1234" is kept, "self" is not.
    static_cast<void>(zyn::CStringUtil::StringToInt(name, &ok, 10));
    return ok;
}

bool OnProcCallback(const std::string& dir, const std::string& name, WalkDirContext* context,
                    WalkType type)
{
    if (!CheckEntry(dir, name, context, type)) {
        // An entry that is no process is skipped, and the walk goes on.
        return true;
    }
    auto* search = dynamic_cast<MyWalkDirContext*>(context);
    if (search == nullptr) {
        // A context of another type cannot hold a result, so the walk ends.
        return false;
    }
    // For process 1234 this walks its "1234/task" directory, whose entries are named by thread
    // number.
    WalkDir(dir + "/" + name + kTaskDir, OnTaskCallback, context, WALK_TYPE_DIR);
    // The inner walk's false ended only that walk; the flag stops the outer one too.
    return !search->m_bFound;
}

bool OnTaskCallback(const std::string& dir, const std::string& name, WalkDirContext* context,
                    WalkType type)
{
    if (!CheckEntry(dir, name, context, type)) {
        return true;
    }
    auto* search = dynamic_cast<MyWalkDirContext*>(context);
    if (search == nullptr) {
        return false;
    }
    std::string text;
    // A thread that has exited or cannot be read is no error, and the search moves on to the next.
    if (!ReadStack(*search, dir, name, text) || !ContainsAll(text, search->m_vecKeywords)) {
        return true;
    }
    const std::string stackPath = dir + "/" + name + kStackFile;
    SG_LOG(SG_LOG_ERROR, "match all keyword in %s", stackPath.c_str());
    SG_LOG(SG_LOG_ERROR, "stack is %s", text.c_str());
    // Moved only after logging, which still needs the text.
    search->m_strStack = std::move(text);
    search->m_bFound = true;
    return false;
}
