// The type objects' stream side: entities made from a peer's declaration,
// the key's decoding constructor, and member adapters given by a type object.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExtensionMgr/ExtensionMgr.h"
#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Exception.h"
#include "tests/support/attrlog_decoder.h"

namespace {

using namespace attrlogtest;
using namespace Extension;
using Kiv::Ptr;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
using Sab = Kiv::Entity::KivNboAttrLogSa;
using In = Kiv::NboAttrLog::In;
using Out = Kiv::NboAttrLog::Out;
using Kiv::NboAttrLog::operator<<;
using Write = std::function<void(Ptr<Out> const&)>;

constexpr auto kBegin = Kiv::Connection::Out::kPayloadBegin;
constexpr auto kEnd = Kiv::Connection::Out::kPayloadEnd;

Kiv::String8 s8(char const* s) { return Kiv::String8(s); }

// One declaration whose constructor arguments `args` writes, delivered and
// read up to them. With `cut`, the message ends right after them.
Ptr<In> declaration(Write const& args, bool cut = false) {
  auto out = Kiv::make<Out>();
  auto in = Kiv::make<In>();
  // The same attribute id heads the declaration that mounting a parentless entity writes, as the
  // round-trip test below checks.
  out->nextHeaderIs(
      {Kiv::NboAttrLog::kConnectionEntityId, Kiv::NboAttrLog::kOrphanAttr});
  out << kBegin;
  // The type section is left out: these tests call a type object directly, so nothing has to look
  // the type up from the stream.
  out->currentPayloadSectionIs(Out::kCtorArgsSection);
  args(out);
  if (cut) {
    // The frame is closed with neither an entity id section nor an end token, so a read beyond the
    // arguments meets the end of the message rather than a value of the wrong kind.
    out->frameEnd();
  } else {
    out->currentPayloadSectionIs(Out::kEntityIdSection);
    // The id's value does not matter: the tests using this helper go no further than the start of
    // its section.
    out << Kiv::EntityId(0x15) << kEnd;
  }
  Kiv::Connection::moveBytes(*out, *in);
  MsgHeader h;
  // These reads consume what precedes the arguments, so the returned stream stands at the first
  // one, where a type object's newEntity starts reading.
  EXPECT_TRUE(in->nextHeader(h));
  EXPECT_EQ(in->nextToken(), kBegin);
  EXPECT_EQ(in->nextSection(), Out::kCtorArgsSection);
  return in;
}

// The defaults stand for a plain creation; only the test of flags, number and argument passes
// anything else.
Ptr<Kiv::Entity> fromStream(Kiv::KivType const* t, Ptr<In> const& in,
                            Bits flags = {}, unsigned n = 0,
                            Kiv::PtrInterface* arg = nullptr) {
  return t->newEntity(in, flags, n, arg);
}

// Throws on a null or differently typed entity, so a wrong result ends the test instead of being
// dereferenced. The reference is borrowed: the caller's Ptr has to outlive it.
template <class E>
E& as(Ptr<Kiv::Entity> const& e) {
  auto* x = dynamic_cast<E*>(e.ptr());
  if (!x) throw std::runtime_error("entity of another type");
  return *x;
}

// ---- Round trip: what a mounted entity declares, its type object rebuilds

TEST(StreamTypes, EachTypeRebuildsWhatItsDeclarationCarries) {
  // `make` builds the original, with state beyond its constructor arguments where the type has
  // some, and `check` looks at the rebuilt entity: the arguments must have arrived and the extra
  // state must not.
  struct Case {
    Kiv::KivType* type;
    std::function<Ptr<Kiv::Entity>()> make;
    std::function<void(Ptr<Kiv::Entity> const&)> check;
  };
  Case const cases[] = {
      {InstallationConfig::_fwkType(),
       [] {
         auto e = Kiv::make<InstallationConfig>("n", "f.swix", 7);
         e->forceIs(true);  // not a constructor argument
         return e;
       },
       [](Ptr<Kiv::Entity> const& p) {
         auto& e = as<InstallationConfig>(p);
         EXPECT_EQ(e.name().view(), "n");
         EXPECT_EQ(e.filename().view(), "f.swix");
         EXPECT_EQ(e.index(), 7u);
         EXPECT_FALSE(e.force());
       }},
      {Config::_fwkType(),
       [] {
         auto c = configFactory("config");
         c->installationIs("a.swix", 1);  // members travel on their own
         return c;
       },
       [](Ptr<Kiv::Entity> const& p) {
         auto& e = as<Config>(p);
         EXPECT_EQ(e.name().view(), "config");
         EXPECT_EQ(e.installationCount(), 0u);
       }},
      {Rpm::_fwkType(),
       [] {
         auto r = rpmFactory("p.rpm");
         r->versionIs("1.0");
         return r;
       },
       [](Ptr<Kiv::Entity> const& p) {
         auto& e = as<Rpm>(p);
         EXPECT_EQ(e.name().view(), "p.rpm");
         EXPECT_EQ(e.version().view(), "");
       }},
      {Status::_fwkType(), [] { return statusFactory("status"); },
       [](Ptr<Kiv::Entity> const& p) {
         EXPECT_EQ(as<Status>(p).name().view(), "status");
       }},
      {Info::_fwkType(), [] { return infoFactory(InfoKey("a.swix", 3)); },
       [](Ptr<Kiv::Entity> const& p) {
         auto& e = as<Info>(p);
         EXPECT_EQ(e.key(), InfoKey("a.swix", 3));
         // The key is Info's whole constructor argument, so the rebuilt entity has an empty name.
         EXPECT_EQ(e.name().view(), "");
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type->qualifiedName().c_str());
    Link link;
    Ptr<Kiv::Entity> const original = c.make();
    Kiv::NboAttrLog::mount(original, link.out());
    // No flow-out is drained before the transfer, so the declaration is what comes first in the
    // peer's input and can be read by hand here.
    link.pair.transfer(*link.pair.a());
    Ptr<In> const& in = link.pair.b()->in();
    MsgHeader h;
    ASSERT_TRUE(in->nextHeader(h));
    ASSERT_EQ(h.attrId, Kiv::NboAttrLog::kOrphanAttr);
    EXPECT_EQ(in->nextToken(), kBegin);
    EXPECT_EQ(in->nextSection(), Out::kTypeSection);
    // The declared type names the type object, as the demultiplexer finds it.
    EXPECT_EQ(Kiv::KivType::typeNode(in->nextTypeId().qualifiedName()), c.type);
    EXPECT_EQ(in->nextSection(), Out::kCtorArgsSection);

    // The stream now stands where the demultiplexer would hand it over: the type is read and the
    // arguments are next.
    Ptr<Kiv::Entity> const e = fromStream(c.type, in);
    ASSERT_TRUE(e);
    EXPECT_NE(e.ptr(), original.ptr());
    EXPECT_EQ(e->fwkType(), c.type);
    EXPECT_EQ(e->parent(), nullptr);
    // One reference means that `e` is the sole owner: creation left no hidden holder behind and
    // attached the entity to no parent.
    EXPECT_EQ(e->references(), 1u);
    c.check(e);
    // Exactly the constructor arguments were read.
    EXPECT_EQ(in->nextSection(), Out::kEntityIdSection);
  }
}

TEST(StreamTypes, FlagsNumberAndArgumentDoNotShapeTheEntity) {
  auto const parent = configFactory("would-be parent");
  struct Call {
    Bits flags;
    unsigned n;
    Kiv::PtrInterface* arg;
  };
  Call const calls[] = {
      {Bits(0), 0, nullptr},
      {Bits(0xFFFFFFFF), 1, parent.ptr()},
      {Bits(Kiv::SaFlag::isReadOnlyMount), 260, parent.ptr()}};
  // The calls run from nothing set to everything set. The last passes 260, which is the id of
  // Config's installation collection, together with a Config, and still no member may appear in
  // that parent.
  for (auto const& call : calls) {
    SCOPED_TRACE(call.n);
    // A stream is used up by one creation, so each call gets a fresh one.
    Ptr<In> const in = declaration(
        [](Ptr<Out> const& o) { o << s8("n") << s8("f.swix") << 7u; });
    Ptr<Kiv::Entity> const p = fromStream(InstallationConfig::_fwkType(), in,
                                          call.flags, call.n, call.arg);
    auto& e = as<InstallationConfig>(p);
    EXPECT_EQ(e.name().view(), "n");
    EXPECT_EQ(e.filename().view(), "f.swix");
    EXPECT_EQ(e.index(), 7u);
    EXPECT_FALSE(e.force());
    EXPECT_EQ(e.parent(), nullptr);
    EXPECT_EQ(parent->installationCount(), 0u);
    EXPECT_EQ(in->nextSection(), Out::kEntityIdSection);
  }
}

// ---- Streams that do not hold the arguments

TEST(StreamTypes, AShortOrMistypedDeclarationRaisesAndCreatesNothing) {
  struct Case {
    char const* what;
    Kiv::KivType* type;
    Write args;
    bool cut;
    // The reads that succeed before the one that fails.
    std::function<void(In&)> goodReads;
  };
  // Good reads are replayed by hand on a second stream. `name` also serves the key cases, since a
  // key begins with its file name string.
  auto const name = [](In& in) { in.nextString(); };
  auto const none = [](In&) {};
  Case const cases[] = {
      {"installation: only the name", InstallationConfig::_fwkType(),
       [](Ptr<Out> const& o) { o << s8("n"); }, false, name},
      {"installation: stream ends after the name",
       InstallationConfig::_fwkType(), [](Ptr<Out> const& o) { o << s8("n"); },
       true, name},
      {"installation: index is not a U32", InstallationConfig::_fwkType(),
       [](Ptr<Out> const& o) { o << s8("n") << s8("f") << s8("7"); }, false,
       [](In& in) {
         in.nextString();
         in.nextString();
       }},
      {"installation: nothing", InstallationConfig::_fwkType(),
       [](Ptr<Out> const&) {}, true, none},
      {"config: name is a number", Config::_fwkType(),
       [](Ptr<Out> const& o) { o << 1u; }, false, none},
      {"rpm: nothing", Rpm::_fwkType(), [](Ptr<Out> const&) {}, false, none},
      {"status: nothing", Status::_fwkType(), [](Ptr<Out> const&) {}, true,
       none},
      {"info: key without generation", Info::_fwkType(),
       [](Ptr<Out> const& o) { o << s8("a.swix"); }, false, name},
      {"info: generation of another width", Info::_fwkType(),
       [](Ptr<Out> const& o) { o << s8("a.swix") << 3ull; }, false, name},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Two identical streams are built. The probe takes only the reads that should succeed; the
    // other goes to the type object. With "n", "f", "7" the probe stops after two strings, and the
    // failed creation must stop there too, so a refused read consumes nothing.
    Ptr<In> const probe = declaration(c.args, c.cut);
    c.goodReads(*probe);
    Ptr<In> const in = declaration(c.args, c.cut);
    EXPECT_THROW(fromStream(c.type, in), Kiv::RangeException);
    // The failing read is the one after the good ones; a leak of what they
    // read shows under the sanitizer.
    EXPECT_EQ(in->position(), probe->position());
  }
}

TEST(StreamTypes, AMissingStreamOrATypeWithoutEntitiesRaises) {
  for (Kiv::KivType* t :
       {InstallationConfig::_fwkType(), Config::_fwkType(), Rpm::_fwkType(),
        Info::_fwkType(), Status::_fwkType()}) {
    SCOPED_TRACE(t->qualifiedName().c_str());
    // A null stream has to be refused by an exception, not dereferenced.
    EXPECT_THROW(fromStream(t, nullptr), Kiv::RangeException);
  }
  // Types without entities keep the framework's refusal, which names them.
  Ptr<In> const in =
      declaration([](Ptr<Out> const& o) { o << s8("a.swix") << 3u; });
  // The message is inspected as well as the type of the exception, hence the explicit try. The
  // stream holds a well-formed key, so the refusal comes from the type and not from the data.
  try {
    fromStream(InfoKey::_fwkType(), in);
    ADD_FAILURE() << "no exception";
  } catch (Kiv::RangeException const& e) {
    EXPECT_NE(std::string(e.what()).find("Extension::InfoKey"),
              std::string::npos)
        << e.what();
  }
  // An enumeration's type object has no entities either and refuses in the same way.
  EXPECT_THROW(fromStream(Info::_fwkType_Presence(), in), Kiv::RangeException);
}

TEST(StreamTypes, TheKeyDecodesFileNameThenGeneration) {
  Ptr<In> const in =
      declaration([](Ptr<Out> const& o) { o << InfoKey("a.swix", 3); });
  // Decoding must stop right after the generation, which the next check shows by finding the
  // entity id section.
  EXPECT_EQ(InfoKey(in.ptr(), Kiv::StreamBogon{}), InfoKey("a.swix", 3));
  EXPECT_EQ(in->nextSection(), Out::kEntityIdSection);
  // The other order is not read as a key.
  Ptr<In> const swapped =
      declaration([](Ptr<Out> const& o) { o << 3u << s8("a.swix"); });
  // The first read wants a string and finds the number 3, so the constructor raises instead of
  // converting or reordering.
  EXPECT_THROW(InfoKey(swapped.ptr(), Kiv::StreamBogon{}), Kiv::RangeException);
  EXPECT_THROW(InfoKey(static_cast<In*>(nullptr), Kiv::StreamBogon{}),
               Kiv::RangeException);
}

// ---- childAttrLogIs

// A parent with one member in its owning collection, the collection's name
// and the id the member is announced with.
struct Family {
  Kiv::KivType* type;
  char const* collection;
  // Names an attribute of the same type that is not the owning collection, for the case where
  // childAttrLogIs must do nothing.
  char const* otherAttr;
  std::function<Ptr<Kiv::Entity>()> parent;
  std::function<Ptr<Kiv::Entity>(Ptr<Kiv::Entity> const&)> member;
  std::function<Ptr<Kiv::Entity>()> orphan;  // same type, no parent
  // Gives the key values in the order in which they travel in the member's announcement; the new
  // entity id follows them there.
  std::function<std::vector<Value>(Ptr<Kiv::Entity> const&)> key;
  AttributeId collectionId;
};

// Builds the table anew on each call. The lambdas create their entities when called, so a test can
// make several independent parents from one row, as the refusal test does for its stranger.
std::vector<Family> families() {
  return {
      {Config::_fwkType(), "installation", "extensionsDir",
       [] { return configFactory("config"); },
       [](Ptr<Kiv::Entity> const& p) {
         return as<Config>(p).installationIs("m.swix", 4);
       },
       [] { return Kiv::make<InstallationConfig>("4", "m.swix", 4); },
       [](Ptr<Kiv::Entity> const& m) {
         auto& e = as<InstallationConfig>(m);
         return std::vector<Value>{Str{e.filename().stdString()},
                                   U32{e.index()}};
       },
       260},
      {Info::_fwkType(), "rpm", "installedRpm",
       [] { return infoFactory(InfoKey("a.swix", 1)); },
       [](Ptr<Kiv::Entity> const& p) { return as<Info>(p).rpmIs("p.rpm"); },
       [] { return rpmFactory("p.rpm"); },
       [](Ptr<Kiv::Entity> const& m) {
         return std::vector<Value>{Str{m->name().stdString()}};
       },
       268},
      {Status::_fwkType(), "info", "initializationStatus",
       [] { return statusFactory("status"); },
       [](Ptr<Kiv::Entity> const& p) {
         return as<Status>(p).infoIs(InfoKey("b.swix", 2));
       },
       [] { return infoFactory(InfoKey("b.swix", 2)); },
       [](Ptr<Kiv::Entity> const& m) {
         InfoKey const k = as<Info>(m).key();
         return std::vector<Value>{Str{k.filename().stdString()},
                                   U32{k.generation()}};
       },
       258},
  };
}

// Looks the attribute up by name in the type's own attribute table; childAttrLogIs takes this
// object, not the numeric id.
Ptr<Kiv::KivAttr const> attrOf(Kiv::KivType const* t, char const* name) {
  return Ptr<Kiv::KivAttr const>(t->type_Attr()->attr(Kiv::Name(name)));
}

// Asks the entity for its adapter on this link's outgoing log. The result is null while the entity
// is not mounted there, which the tests use as their sign of "not mounted".
Ptr<Sab> adapterOn(Link const& link, Ptr<Kiv::Entity> const& e) {
  return e->kivNboAttrLogSa(Ptr<Out const>(link.out()));
}

TEST(StreamTypes, AMemberGetsItsAdapterOnItsParentsLog) {
  // Bit 10 is the one the type object clears; bit 12 it keeps (a collection
  // handler would clear both).
  constexpr U32 kParentBits = 0x400 | 0x1000 | Kiv::SaFlag::hasReadOnlyPeer;
  for (auto const& f : families()) {
    SCOPED_TRACE(f.collection);
    Link link;
    Ptr<Kiv::Entity> const parent = f.parent();
    Ptr<Kiv::Entity> const member = f.member(parent);
    // Mounted but not drained: the initial transfer has not reached the
    // member yet.
    Ptr<Sab> const psa =
        Kiv::NboAttrLog::mount(parent, link.out(), Bits(kParentBits));
    // Taking the messages also empties the link, so the later take shows only what childAttrLogIs
    // wrote.
    ASSERT_EQ(link.take().size(), 1u);  // the declaration
    // Precondition: if the member already had an adapter, the checks below would pass without
    // childAttrLogIs doing anything.
    ASSERT_FALSE(adapterOn(link, member));

    f.type->childAttrLogIs(attrOf(f.type, f.collection),
                           Ptr<Kiv::PtrInterface>(member), link.out());
    Ptr<Sab> const msa = adapterOn(link, member);
    ASSERT_TRUE(msa);
    EXPECT_EQ(msa->kivNotifierEntity(), member.ptr());
    EXPECT_TRUE(msa->entityId().isAssigned());
    EXPECT_NE(msa->entityId(), psa->entityId());
    // Only the bits passed to mount are compared, since the adapter may carry others. Of those,
    // 0x400 must be gone while 0x1000 and the read-only-peer flag stay.
    EXPECT_EQ(msa->kiv_bitSet().value() & kParentBits,
              kParentBits & ~U32{0x400});
    // For Config the expected payload is "m.swix", 4 and the member's new id, sent to the parent's
    // entity id under attribute 260.
    std::vector<Value> payload = f.key(member);
    payload.push_back(msa->entityId());
    EXPECT_EQ(link.take(),
              (std::vector<Msg>{msg(psa->entityId(), f.collectionId, 1, 0,
                                    Kiv::NboAttrLog::kMemberInstantiation,
                                    payload)}));
  }
}

// Each row breaks one condition of a valid call and leaves the rest in order, so a row that mounts
// something points at the condition that was not checked.
TEST(StreamTypes, MembersThatCannotBeMountedAreLeftAlone) {
  for (auto const& f : families()) {
    SCOPED_TRACE(f.collection);
    Link link;
    Ptr<Kiv::Entity> const parent = f.parent();
    Ptr<Kiv::Entity> const member = f.member(parent);
    Ptr<Kiv::Entity> const orphan = f.orphan();
    // The stranger and its member are a proper family, but on no log, so there is no parent
    // adapter to announce the member through.
    Ptr<Kiv::Entity> const stranger = f.parent();  // mounted nowhere
    Ptr<Kiv::Entity> const strangersMember = f.member(stranger);
    Kiv::NboAttrLog::mount(parent, link.out());
    link.take();
    struct Case {
      char const* what;
      Ptr<Kiv::KivAttr const> attr;
      Ptr<Kiv::Entity> child;
    };
    Case const cases[] = {
        {"another attribute", attrOf(f.type, f.otherAttr), member},
        {"no attribute", nullptr, member},
        {"member without a parent", attrOf(f.type, f.collection), orphan},
        {"parent not on the log", attrOf(f.type, f.collection),
         strangersMember},
        {"child of another type", attrOf(f.type, f.collection), parent},
        {"no child", attrOf(f.type, f.collection), nullptr},
    };
    for (auto const& c : cases) {
      SCOPED_TRACE(c.what);
      f.type->childAttrLogIs(c.attr, Ptr<Kiv::PtrInterface>(c.child),
                             link.out());
      // The parent is left out because it is mounted and rightly has an adapter; for that row the
      // empty link below is the whole check.
      if (c.child && c.child != parent) {
        EXPECT_FALSE(adapterOn(link, c.child));
      }
      EXPECT_TRUE(link.take().empty());
    }
  }
  // Types without owning collections keep the framework's, which does
  // nothing.
  Link link;
  auto const info = infoFactory(InfoKey("a.swix", 1));
  auto const rpm = info->rpmIs("p.rpm");
  Kiv::NboAttrLog::mount(info, link.out());
  link.take();
  // The attribute and child would be valid for Info's type object, and the parent is mounted. Only
  // the type object that receives the call differs, so nothing may happen.
  for (Kiv::KivType* t : {InstallationConfig::_fwkType(), Rpm::_fwkType()}) {
    t->childAttrLogIs(attrOf(Info::_fwkType(), "rpm"),
                      Ptr<Kiv::PtrInterface>(rpm), link.out());
    EXPECT_FALSE(adapterOn(link, rpm));
    EXPECT_TRUE(link.take().empty());
  }
}

}  // namespace
