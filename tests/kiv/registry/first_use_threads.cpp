// Several threads touching the type objects for the first time together.
// The program links only libkiv, so no type object exists before a case
// makes it. CTest runs each case in a process of its own; a case that finds
// what it races on already made (all cases in one process) is skipped.
//
// Every case checks what a lost race would leave behind (two objects for
// one type, an attribute declared twice, a registration seen half done);
// under ThreadSanitizer (the tsan preset) the races themselves are reported.
//
// Usage: first_use_threads <path of libExtensionMgr.so.0>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Kiv/Declarations.h"
#include "Kiv/GenericIf.h"
#include "Kiv/KivType.h"
#include "declared_types.h"

namespace {

char const* gModule = nullptr;
constexpr int kThreads = 8;

using Kiv::KivType;

// Runs body(i) on kThreads threads that start together.
template <class F>
void race(F body) {
  Kiv::VFPtrInterface::enableThreadSafePointers = true;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  for (auto& t : threads) t.join();
}

struct FrameworkType {
  char const* node;
  KivType* (*get)();
};
FrameworkType const kFrameworkTypes[] = {
    {"Kiv::Entity", &Kiv::Entity::_fwkType},
    {"bool", &Kiv::Builtin<bool>::_fwkType},
    {"U32", &Kiv::Builtin<unsigned int>::_fwkType},
    {"U64", &Kiv::Builtin<unsigned long long>::_fwkType},
    {"Kiv::String8", &Kiv::Builtin<Kiv::String8>::_fwkType},
    {"Kiv::Name", &Kiv::Name::_fwkType},
    {"Kiv::PtrInterface", &Kiv::PtrInterface::_fwkType},
    {"Kiv::GenericIf::List", &Kiv::GenericIf::List::_fwkType},
};
constexpr std::size_t kFrameworkTypeCount = std::size(kFrameworkTypes);

TEST(FirstUseThreads, FrameworkTypesAreMadeOnceAndComplete) {
  for (auto const& f : kFrameworkTypes)
    if (KivType::typeNode(f.node)) GTEST_SKIP() << f.node << " already made";

  // What each thread got from the accessor and then from the type-node
  // table, by type. Each thread starts at another type, so different
  // set-ups overlap as well as the same one; Entity's asks for Name's.
  struct Got {
    KivType* fromAccessor = nullptr;
    KivType* fromNode = nullptr;
    Kiv::U32 attributes = 0;
  };
  std::vector<std::vector<Got>> got(kThreads,
                                    std::vector<Got>(kFrameworkTypeCount));
  race([&](int i) {
    for (std::size_t k = 0; k < kFrameworkTypeCount; ++k) {
      std::size_t const at =
          (k + static_cast<std::size_t>(i)) % kFrameworkTypeCount;
      Got& g = got[i][at];
      g.fromAccessor = kFrameworkTypes[at].get();
      g.attributes = g.fromAccessor->attributeQCount();
      g.fromNode = KivType::typeNode(kFrameworkTypes[at].node);
    }
  });

  for (std::size_t k = 0; k < kFrameworkTypeCount; ++k) {
    auto const& f = kFrameworkTypes[k];
    SCOPED_TRACE(f.node);
    KivType* const t = f.get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(KivType::typeNode(f.node), t);
    EXPECT_EQ(t->qualifiedName(), f.node);
    EXPECT_TRUE(t->isNondestructing());
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(got[i][k].fromAccessor, t) << "thread " << i;
      EXPECT_EQ(got[i][k].fromNode, t) << "thread " << i;
      // Handed out complete: Entity's attributes are already there.
      EXPECT_EQ(got[i][k].attributes, t->attributeQCount()) << "thread " << i;
    }
  }
  KivType* const entity = Kiv::Entity::_fwkType();
  ASSERT_EQ(entity->attributeQCount(), 2u);
  EXPECT_EQ(entity->attributeQ(0)->name(), "name");
  EXPECT_EQ(entity->attributeQ(0)->valueType(), Kiv::Name::_fwkType());
  EXPECT_EQ(entity->attributeQ(1)->name(), "parent");
  EXPECT_EQ(entity->attributeQ(1)->valueType(), entity);
}

bool moduleLoaded() {
  if (!gModule) throw std::runtime_error("usage: first_use_threads <module>");
  void* h = dlopen(gModule, RTLD_NOW | RTLD_NOLOAD);
  return h != nullptr;  // the extra reference is never dropped: no harm
}

using hosttest::declaredTypes;

std::vector<std::string> const kDeclared = {"Extension::InstallationConfig",
                                            "Extension::Config",
                                            "Extension::Rpm",
                                            "Extension::InfoKey",
                                            "Extension::Info",
                                            "Extension::Status"};

char const* const kModuleNodes[] = {"Extension::Info::Presence",
                                    "Extension::Info::Status",
                                    "Extension::Info::Format",
                                    "Extension::Status::InitializationStatus",
                                    "Extension::InstallationConfig",
                                    "Extension::Config",
                                    "Extension::Rpm",
                                    "Extension::InfoKey",
                                    "Extension::Info",
                                    "Extension::Status"};

// Loading registers the module's type nodes while other threads make
// framework types and look names up in the same table.
TEST(FirstUseThreads, ModuleLoadsOnceWhileOthersUseTheRegistry) {
  if (moduleLoaded()) GTEST_SKIP() << "module already loaded";
  auto const reactor = Kiv::IntrospectionReactor::global();
  ASSERT_TRUE(reactor->isReady());
  std::vector<void*> handles(kThreads);
  std::vector<int> badLookups(kThreads);
  race([&](int i) {
    if (i % 2 == 0) {
      handles[i] = dlopen(gModule, RTLD_NOW | RTLD_LOCAL);
      return;
    }
    // Whatever a lookup finds must be the finished object.
    for (std::size_t k = 0; k < kFrameworkTypeCount; ++k) {
      kFrameworkTypes[(k + static_cast<std::size_t>(i)) % kFrameworkTypeCount]
          .get();
      for (char const* n : kModuleNodes)
        if (KivType* t = KivType::typeNode(n))
          badLookups[i] += !t->isNondestructing() || t->qualifiedName() != n;
    }
  });

  for (int i = 0; i < kThreads; i += 2) {
    ASSERT_NE(handles[i], nullptr) << dlerror();
    EXPECT_EQ(handles[i], handles[0]);
  }
  for (int i = 1; i < kThreads; i += 2) EXPECT_EQ(badLookups[i], 0) << i;
  for (char const* n : kModuleNodes)
    EXPECT_NE(KivType::typeNode(n), nullptr) << n;
  EXPECT_EQ(declaredTypes(reactor->record()), kDeclared);
  EXPECT_EQ(Kiv::Entity::_fwkType()->derivedTypeQCount(), 5u);
  EXPECT_EQ(reactor->openScopeCount(), 0u);
}

// The registration deferred at load (reactor not ready) runs once when
// several threads ask for it together, and every caller returns to types
// that are fully declared.
TEST(FirstUseThreads, DeferredRegistrationRunsOnceForRacingCallers) {
  if (moduleLoaded()) GTEST_SKIP() << "module already loaded";
  auto const reactor = Kiv::IntrospectionReactor::global();
  reactor->readyIs(false);
  void* module = dlopen(gModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  ASSERT_EQ(reactor->declarationCount(), 0u);

  auto* registration = reinterpret_cast<void (*)()>(
      dlsym(module, "_ZN9Extension26kivInitExtensionMgrForTestEv"));
  auto* rpmFwkType = reinterpret_cast<KivType* (*)()>(
      dlsym(module, "_ZN9Extension3Rpm8_fwkTypeEv"));
  ASSERT_TRUE(registration && rpmFwkType) << dlerror();
  KivType* const rpm = rpmFwkType();
  ASSERT_EQ(rpm->attributeQCount(), 0u);

  reactor->readyIs(true);
  std::vector<Kiv::U32> rpmAttrs(kThreads);
  std::vector<KivType*> rpmSeen(kThreads);
  race([&](int i) {
    registration();
    rpmSeen[i] = rpmFwkType();
    rpmAttrs[i] = rpmSeen[i]->attributeQCount();
  });

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(rpmSeen[i], rpm) << i;
    EXPECT_EQ(rpmAttrs[i], 15u) << "thread " << i << " returned early";
  }
  EXPECT_EQ(declaredTypes(reactor->record()), kDeclared);
  EXPECT_EQ(reactor->openScopeCount(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the cases needs no module; running one that loads it does.
  if (argc == 2) gModule = argv[1];
  return RUN_ALL_TESTS();
}
