// SPDX-License-Identifier: Apache-2.0
#include "vek/object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vek/interfaces.h"

namespace {

// Stub service operations, so the templates can be tested on their own.
template <class Base>
class StubOperations : public Base {
 public:
  // The stubs have bodies only so that the test classes are concrete and can be created with new.
  // The tests below call none of them.
  Status RegisterWithState(std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, std::int32_t, std::int32_t*) override {
    return STATUS_OK;
  }
  Status Register(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                  std::int32_t*) override {
    return STATUS_OK;
  }
  Status ClearRequest(std::int32_t) override { return STATUS_OK; }
  Status SetRequest(std::int32_t, std::int32_t) override { return STATUS_OK; }
  Status GetDeviceState(std::int32_t, std::int32_t*) override {
    return STATUS_OK;
  }
  Status AttachProvider(std::int32_t, std::int32_t,
                        PowerStateCallback*) override {
    return STATUS_OK;
  }
  Status DetachProvider(std::int32_t, std::int32_t) override {
    return STATUS_OK;
  }
  std::int32_t GetOverallState() override { return 1; }
  Status SetSystemState(std::int32_t) override { return STATUS_OK; }
};

using Three = VEKBaseImpl3<VEKPowerStateServiceClient,
                           VEKPowerStateServiceProvider, VEKPowerState>;

// Counts destructor runs of both test classes. It is a plain int, so a test may read it only when
// no other thread can be destroying an object.
int destroyed = 0;

class BaseOnly final : public StubOperations<Three> {
 private:
  // Private, so a test can neither delete the object nor put it on the stack: the object has to
  // end through Release.
  ~BaseOnly() override { ++destroyed; }
};

class Counted final : public StubOperations<VEKAddRefImpl<Three>> {
 private:
  ~Counted() override { ++destroyed; }
};

// Held as void* because LookupInterface also returns void*: the comparison is then between raw
// addresses, with no conversion between base classes in between.
struct Views {
  void* client;
  void* provider;
  void* system;
  void* addRef;
};

Views ViewsOf(Counted* object) {
  // Each cast has to name its interface before the result becomes void*. Converting the Counted
  // pointer straight to void* would give the same address four times.
  return {static_cast<VEKPowerStateServiceClient*>(object),
          static_cast<VEKPowerStateServiceProvider*>(object),
          static_cast<VEKPowerState*>(object), static_cast<VEKAddRef*>(object)};
}

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { destroyed = 0; }
};

TEST_F(ObjectTest, LookupAnswersTheSameThroughEveryView) {
  Counted* object = new Counted();
  const Views views = ViewsOf(object);
  // The views are distinct pointers into one object.
  EXPECT_NE(views.client, views.provider);
  EXPECT_NE(views.provider, views.system);
  EXPECT_NE(views.system, views.addRef);
  VEKBase* through[] = {static_cast<VEKPowerStateServiceClient*>(object),
                        static_cast<VEKPowerStateServiceProvider*>(object),
                        static_cast<VEKPowerState*>(object)};
  struct Case {
    InterfaceId id;
    void* expected;
  } const kCases[] = {
      {INTERFACE_CLIENT, views.client},
      {INTERFACE_CLIENT_ALIAS, views.client},
      {INTERFACE_BASE, views.client},
      {INTERFACE_PROVIDER, views.provider},
      {INTERFACE_POWER_STATE, views.system},
      {INTERFACE_ADDREF, views.addRef},
      {1, nullptr},
      {0x50574D43, nullptr},  // "PWMC" in the opposite byte order
      {0xFFFFFFFF, nullptr},
      {MakeInterfaceId('P', 'M', 'G', 'G'), nullptr},
  };
  // Every id is asked through all three interfaces, 30 lookups in all, because the answer must not
  // depend on which view the caller holds. INTERFACE_BASE, for one, gives the client view even
  // when asked through the provider.
  for (VEKBase* view : through) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(view->LookupInterface(c.id), c.expected);
    }
  }
  // A single Release is enough although 18 of the lookups above returned a view.
  object->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjectTest, BaseOnlyObjectAnswersNoAddRefAndDiesAtOneRelease) {
  BaseOnly* object = new BaseOnly();
  VEKBase* provider = static_cast<VEKPowerStateServiceProvider*>(object);
  EXPECT_EQ(provider->LookupInterface(INTERFACE_ADDREF), nullptr);
  EXPECT_EQ(provider->LookupInterface(INTERFACE_BASE),
            static_cast<VEKPowerStateServiceClient*>(object));
  // Released through the second interface rather than the class itself, so the call has to find
  // its way back to the whole object. The pointers dangle afterwards, which is why the outcome is
  // read from the global counter.
  provider->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjectTest, CountStartsAtOneAndTheThirdReleaseDestroys) {
  Counted* object = new Counted();
  auto* addRef =
      static_cast<VEKAddRef*>(object->LookupInterface(INTERFACE_ADDREF));
  EXPECT_EQ(addRef->AddRef(), 2);
  EXPECT_EQ(addRef->AddRef(), 3);
  // The three releases go through three different interfaces but lower one shared count, 3 to 2 to
  // 1 to 0, and only the last one destroys.
  static_cast<VEKPowerState*>(object)->Release();
  static_cast<VEKPowerStateServiceProvider*>(object)->Release();
  EXPECT_EQ(destroyed, 0);
  static_cast<VEKPowerStateServiceClient*>(object)->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjectTest, LookupAddsNoReference) {
  Counted* object = new Counted();
  auto* provider = static_cast<VEKPowerStateServiceProvider*>(
      object->LookupInterface(INTERFACE_PROVIDER));
  // Had the lookup taken a reference, the count would be 2 here and this release would leave the
  // object alive.
  provider->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjectTest, AddRefUnlessZeroRevivesNothing) {
  Counted* object = new Counted();
  // On a live object the call succeeds and takes a real reference: the count goes from 1 to 2,
  // AddRef then returns 3, and three releases are needed.
  EXPECT_TRUE(object->AddRefUnlessZero());
  EXPECT_EQ(static_cast<VEKAddRef*>(object)->AddRef(), 3);
  object->Release();
  object->Release();
  object->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjectTest, ConcurrentAddRefAndReleaseLoseNoUpdate) {
  Counted* object = new Counted();
  auto* addRef = static_cast<VEKAddRef*>(object);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([object, addRef, t] {
      VEKBase* views[] = {static_cast<VEKPowerStateServiceClient*>(object),
                          static_cast<VEKPowerStateServiceProvider*>(object),
                          static_cast<VEKPowerState*>(object)};
      for (int i = 0; i < kRounds; ++i) {
        // Each thread adds before it releases, so the count never falls below the one reference
        // the test itself holds, and no thread can destroy the object under the others.
        addRef->AddRef();
        // Adding t shifts the rotation, so threads in the same round release through different
        // views: in round 0, thread 0 uses the client, thread 1 the provider and thread 2 the
        // system view.
        views[(i + t) % 3]->Release();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(destroyed, 0);
  // After 160000 matched pairs the count must be back at 1, so AddRef returns 2. A lost increment
  // or decrement would show up here as another number.
  EXPECT_EQ(addRef->AddRef(), 2);
  object->Release();
  object->Release();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
