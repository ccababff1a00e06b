#pragma once

#include <cstdint>

#include "state/Export.h"

// Process-wide singleton base. The constructor registers the object being built, so an object
// the host creates with plain new is the registered instance too.
//
// The two statics must stay at default visibility: the host library and the module each
// instantiate them, and only one object per T may exist in the process.
template <typename T>
class SG_EXPORT CSingleton {
public:
    static T* GetInstance() { return m_pInstance; }

    // Creates the instance when none is registered; every call counts one reference.
    static T* NewInstance()
    {
        if (m_pInstance == nullptr) {
            CRegistrationUndo undo;
            new T();
            undo.m_bKeep = true;
        }
        ++m_nRef;
        return m_pInstance;
    }

    static void RemoveInstance()
    {
        if (m_pInstance == nullptr) {
            return;
        }
        if (m_nRef > 0) {
            --m_nRef;
        }
        if (m_nRef > 0) {
            return;
        }
        delete m_pInstance;
        m_pInstance = nullptr;
    }

    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

protected:
    // The derived object is still under construction here; the cast only computes the address
    // of the complete T, which the sanitizer's dynamic-type check cannot know yet.
    __attribute__((no_sanitize("vptr"))) CSingleton() { m_pInstance = static_cast<T*>(this); }
    virtual ~CSingleton() = default;

private:
    // A constructor that throws leaves the base's registration of the half-built object behind,
    // whose memory the failed new-expression has released; this takes it back on the way out.
    struct CRegistrationUndo {
        bool m_bKeep = false;
        ~CRegistrationUndo()
        {
            if (!m_bKeep) {
                m_pInstance = nullptr;
            }
        }
    };

    static T* m_pInstance;
    static int32_t m_nRef;
};

template <typename T>
T* CSingleton<T>::m_pInstance = nullptr;

template <typename T>
int32_t CSingleton<T>::m_nRef = 0;
