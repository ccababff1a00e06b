/*
 * Holds one shared library open from the first successful load until the destructor closes it. A
 * resolve needs an earlier load; when either fails, its text is kept for error and later successes
 * do not clear it.
 */
#include "LibLoader.h"

#include <dlfcn.h>

namespace zyn {

namespace {

constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
// Only asks whether the library is present; the reference it takes is dropped at once.
constexpr int kProbeFlags = RTLD_NOW | RTLD_NOLOAD;
constexpr char kNotLoadedText[] = "library is not loaded";
constexpr char kUnknownErrorText[] = "unknown dynamic loader error";

std::string TakeDlError()
{
    const char* text = dlerror();
    return text != nullptr ? text : kUnknownErrorText;
}

}  // namespace

CLibLoader::CLibLoader(const std::string& path) : m_strPath(path), m_pHandle(nullptr) {}

CLibLoader::~CLibLoader()
{
    if (m_pHandle != nullptr) {
        dlclose(m_pHandle);
    }
}

bool CLibLoader::isload()
{
    // True can also mean that other code in the process loaded the library, so resolve may still
    // fail until load has run here.
    void* handle = dlopen(m_strPath.c_str(), kProbeFlags);
    if (handle == nullptr) {
        // Reads the probe's failure off, so it is not reported for a later call.
        dlerror();
        return false;
    }
    dlclose(handle);
    return true;
}

bool CLibLoader::load()
{
    if (m_pHandle != nullptr) {
        return true;
    }
    m_pHandle = dlopen(m_strPath.c_str(), kOpenFlags);
    if (m_pHandle == nullptr) {
        m_strError = TakeDlError();
        return false;
    }
    return true;
}

void* CLibLoader::resolve(const std::string& name)
{
    if (m_pHandle == nullptr) {
        m_strError = kNotLoadedText;
        return nullptr;
    }
    // Drops any older error, so the text taken below belongs to this lookup.
    dlerror();
    void* symbol = dlsym(m_pHandle, name.c_str());
    if (symbol == nullptr) {
        m_strError = TakeDlError();
    }
    return symbol;
}

std::string CLibLoader::error()
{
    return m_strError;
}

}  // namespace zyn
