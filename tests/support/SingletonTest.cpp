#include "state/Singleton.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A first polymorphic base puts the singleton base at a non-zero offset, so a registration of
// the base sub-object's address instead of the complete object's would show.
class IFirstBase {
public:
    virtual ~IFirstBase() = default;
    virtual int Value() const = 0;
};

class CRegistered : public IFirstBase, public CSingleton<CRegistered> {
public:
    CRegistered() { ++s_nConstructed; }
    ~CRegistered() override { ++s_nDestroyed; }
    int Value() const override { return 1; }

    static int s_nConstructed;
    static int s_nDestroyed;
};

int CRegistered::s_nConstructed = 0;
int CRegistered::s_nDestroyed = 0;

class CCounted : public CSingleton<CCounted> {
public:
    CCounted() { ++s_nConstructed; }
    ~CCounted() override { ++s_nDestroyed; }

    static int s_nConstructed;
    static int s_nDestroyed;
};

int CCounted::s_nConstructed = 0;
int CCounted::s_nDestroyed = 0;

class CThrowing : public CSingleton<CThrowing> {
public:
    // A leak of the object's memory on the throw shows under the sanitizer's leak check.
    CThrowing()
    {
        if (s_bThrow) {
            throw std::runtime_error("construction refused");
        }
    }

    static bool s_bThrow;
};

bool CThrowing::s_bThrow = true;

class SingletonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRegistered::s_nConstructed = CRegistered::s_nDestroyed = 0;
        CCounted::s_nConstructed = CCounted::s_nDestroyed = 0;
    }
};

TEST_F(SingletonTest, ObjectBuiltWithNewIsTheRegisteredCompleteObject)
{
    ASSERT_EQ(CSingleton<CRegistered>::GetInstance(), nullptr);
    CRegistered* object = new CRegistered();

    EXPECT_EQ(CSingleton<CRegistered>::GetInstance(), object);
    EXPECT_EQ(CSingleton<CRegistered>::GetInstance()->Value(), 1);

    // No reference was counted, so the first removal deletes the host's object.
    CSingleton<CRegistered>::RemoveInstance();
    EXPECT_EQ(CSingleton<CRegistered>::GetInstance(), nullptr);
    EXPECT_EQ(CRegistered::s_nDestroyed, 1);
}

TEST_F(SingletonTest, NewInstanceCountsReferencesAndLastRemovalDeletes)
{
    CCounted* first = CSingleton<CCounted>::NewInstance();
    CCounted* second = CSingleton<CCounted>::NewInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(CCounted::s_nConstructed, 1);

    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), first);
    EXPECT_EQ(CCounted::s_nDestroyed, 0);

    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), nullptr);
    EXPECT_EQ(CCounted::s_nDestroyed, 1);

    // Without an instance, removal does nothing; a new one starts counting afresh.
    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CCounted::s_nDestroyed, 1);
    CSingleton<CCounted>::NewInstance();
    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), nullptr);
    EXPECT_EQ(CCounted::s_nConstructed, 2);
    EXPECT_EQ(CCounted::s_nDestroyed, 2);
}

TEST_F(SingletonTest, NewInstanceOnAHostObjectCountsOneReference)
{
    CCounted* hostObject = new CCounted();

    EXPECT_EQ(CSingleton<CCounted>::NewInstance(), hostObject);
    EXPECT_EQ(CCounted::s_nConstructed, 1);

    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), nullptr);
    EXPECT_EQ(CCounted::s_nDestroyed, 1);
}

TEST_F(SingletonTest, ThrowingConstructorLeavesNoInstanceAndNoReference)
{
    CThrowing::s_bThrow = true;
    EXPECT_THROW(CSingleton<CThrowing>::NewInstance(), std::runtime_error);
    EXPECT_EQ(CSingleton<CThrowing>::GetInstance(), nullptr);

    // The failed attempt counted nothing: one reference, one removal, and it is gone.
    CThrowing::s_bThrow = false;
    ASSERT_NE(CSingleton<CThrowing>::NewInstance(), nullptr);
    CSingleton<CThrowing>::RemoveInstance();
    EXPECT_EQ(CSingleton<CThrowing>::GetInstance(), nullptr);
    CThrowing::s_bThrow = true;
}

}  // namespace
