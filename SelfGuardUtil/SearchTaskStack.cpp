#include "SelfGuardUtil/SearchTaskStack.h"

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
    for (const std::string& keyword : keywords) {
        if (text.find(keyword) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Only regular files are read (a fifo would block); vanished or unreadable threads yield false
// and are passed over.
bool ReadStack(const std::string& path, std::string& text)
{
    return zyn::CFileUtil::IsFile(path) &&
           zyn::CFileUtil::ReadFullFile(path, text, kMaxWholeFileSize);
}

}  // namespace

MyWalkDirContext::MyWalkDirContext() : m_bFound(false) {}

MyWalkDirContext::~MyWalkDirContext() = default;

bool SearchTaskStack(const std::vector<std::string>& keywords, std::string& stack)
{
    MyWalkDirContext context;
    context.m_vecKeywords = keywords;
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
    static_cast<void>(zyn::CStringUtil::StringToInt(name, &ok, 10));
    return ok;
}

bool OnProcCallback(const std::string& dir, const std::string& name, WalkDirContext* context,
                    WalkType type)
{
    if (!CheckEntry(dir, name, context, type)) {
        return true;
    }
    auto* search = dynamic_cast<MyWalkDirContext*>(context);
    if (search == nullptr) {
        return false;
    }
    WalkDir(dir + "/" + name + kTaskDir, OnTaskCallback, context, WALK_TYPE_DIR);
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
    const std::string stackPath = dir + "/" + name + kStackFile;
    std::string text;
    if (!ReadStack(stackPath, text) || !ContainsAll(text, search->m_vecKeywords)) {
        return true;
    }
    SG_LOG(SG_LOG_ERROR, "match all keyword in %s", stackPath.c_str());
    SG_LOG(SG_LOG_ERROR, "stack is %s", text.c_str());
    search->m_strStack = std::move(text);
    search->m_bFound = true;
    return false;
}
