// A host that links only libkiv and loads the module at run time while its
// reactor is not ready: loading must create every type object and type node
// and declare nothing. Once the reactor is ready, the registration declares
// everything, and only once.
//
// Usage: dlopen_registration <path of libExtensionMgr.so.0>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/Declarations.h"
#include "Kiv/KivType.h"
#include "declared_types.h"

namespace {

char const* gModule = nullptr;

using Kiv::KivType;

// The module's exported functions, found by their mangled names since this
// program does not link the module.
template <class F>
F* symbol(void* handle, char const* name) {
  void* s = dlsym(handle, name);
  EXPECT_NE(s, nullptr) << name << ": " << dlerror();
  return reinterpret_cast<F*>(s);
}

struct Expected {
  char const* node;
  char const* shortName;
  bool entity;
};
Expected const kTypes[] = {
    {"Extension::Info::Presence", "Presence", false},
    {"Extension::Info::Status", "Status", false},
    {"Extension::Info::Format", "Format", false},
    {"Extension::Status::InitializationStatus", "InitializationStatus", false},
    {"Extension::InstallationConfig", "InstallationConfig", true},
    {"Extension::Config", "Config", true},
    {"Extension::Rpm", "Rpm", true},
    {"Extension::InfoKey", "InfoKey", false},
    {"Extension::Info", "Info", true},
    {"Extension::Status", "Status", true},
};

using hosttest::declaredTypes;

TEST(DlopenRegistration, NotReadyAtLoadThenRegisteredOnceWhenAsked) {
  auto const reactor = Kiv::IntrospectionReactor::global();
  reactor->readyIs(false);
  for (auto const& t : kTypes) ASSERT_EQ(KivType::typeNode(t.node), nullptr);

  // Never closed: the type nodes refer to the module's objects.
  void* module = dlopen(gModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();

  EXPECT_EQ(reactor->declarationCount(), 0u);
  EXPECT_TRUE(reactor->record().children.empty());
  std::vector<KivType*> entities;
  for (auto const& t : kTypes) {
    SCOPED_TRACE(t.node);
    KivType* type = KivType::typeNode(t.node);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->name(), t.shortName);
    EXPECT_TRUE(type->isNondestructing());
    EXPECT_EQ(type->base(), t.entity ? Kiv::Entity::_fwkType() : nullptr);
    EXPECT_EQ(type->attributeQCount(), 0u) << "nothing declared into it";
    EXPECT_EQ(type->typeFlags(), KivType::KivTypeFlags());
    if (t.entity) entities.push_back(type);
  }
  // Without the registration each accessor made only its own object, in the
  // static initializer's order.
  KivType* const base = Kiv::Entity::_fwkType();
  ASSERT_EQ(base->derivedTypeQCount(), entities.size());
  for (Kiv::U32 i = 0; i < base->derivedTypeQCount(); ++i)
    EXPECT_EQ(base->derivedTypeQ(i), entities[i]) << i;

  using CachedAttr =
      Kiv::KivAttr const*(Extension::schema::TypeDesc const&, Kiv::AttributeId);
  auto* cachedAttr = symbol<CachedAttr>(
      module, "_ZN9Extension6schema10cachedAttrERKNS0_8TypeDescEi");
  auto* rpmFwkType = symbol<KivType*()>(module, "_ZN9Extension3Rpm8_fwkTypeEv");
  auto* registration =
      symbol<void()>(module, "_ZN9Extension26kivInitExtensionMgrForTestEv");
  ASSERT_TRUE(cachedAttr && rpmFwkType && registration);
  EXPECT_EQ(cachedAttr(Extension::schema::kRpmType, 265), nullptr);

  // After load an accessor finds its object and no longer registers.
  reactor->readyIs(true);
  EXPECT_EQ(rpmFwkType(), KivType::typeNode("Extension::Rpm"));
  EXPECT_EQ(reactor->declarationCount(), 0u);

  registration();
  auto const declared = reactor->declarationCount();
  EXPECT_GT(declared, 0u);
  EXPECT_EQ(reactor->openScopeCount(), 0u);
  EXPECT_EQ(declaredTypes(reactor->record()),
            (std::vector<std::string>{"Extension::InstallationConfig",
                                      "Extension::Config", "Extension::Rpm",
                                      "Extension::InfoKey", "Extension::Info",
                                      "Extension::Status"}));
  EXPECT_EQ(rpmFwkType()->attributeQCount(), 15u);
  EXPECT_TRUE(rpmFwkType()->isEntity());
  // The cache was filled at load, before anything existed to fill it with.
  EXPECT_EQ(cachedAttr(Extension::schema::kRpmType, 265), nullptr);

  registration();
  rpmFwkType();
  EXPECT_EQ(reactor->declarationCount(), declared);
  EXPECT_EQ(rpmFwkType()->attributeQCount(), 15u);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <libExtensionMgr.so.0>\n", argv[0]);
    return 2;
  }
  gModule = argv[1];
  return RUN_ALL_TESTS();
}
