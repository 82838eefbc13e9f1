// Parses arbitrary text with the text forms the module reads: strings,
// names, bools, integers, keys, the four enumerations and references to the
// five entity types, resolved against a populated root directory.
//
// A first byte below the number of parsers (kCount) picks one parser for
// the rest of the input, in the order of kParsers; any other first byte runs
// every parser on the whole input. Parses may
// raise RangeException; any other exception, a crash, a read past the end,
// a value whose text does not read back as the same value, or a count left
// on an entity of the tree is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <typeinfo>

#include "ExtensionMgr/ExtensionMgr.h"
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Dir.h"
#include "Kiv/Exception.h"
#include "Kiv/Reference.h"
#include "Kiv/Text.h"

namespace {

using namespace Extension;
using It = Kiv::String8::IteratorConst;

// /'config'/installation[N] and /'status'/info['...']/rpm['...'] and
// installedRpm['...'], in the root directory while they live.
struct Tree {
  Kiv::Ptr<Config> config = Kiv::make<Config>("config");
  Kiv::Ptr<Status> status = Kiv::make<Status>("status");
  Kiv::Ptr<Info> info;
  Kiv::Ptr<Kiv::Entity> members[8];
  Kiv::U32 counts[8] = {};

  Tree() {
    for (Kiv::U32 i : {0u, 7u, 4294967295u})
      config->installationIs("f" + std::to_string(i) + ".swix", i);
    info = status->infoIs(InfoKey("a.swix", 3));
    status->infoIs(InfoKey("it's.swix", 0));
    info->installedRpmIs(info->rpmIs("x.rpm"));
    info->rpmIs("it's.rpm");
    // Installed, but in no collection of its own: no text names it back.
    info->installedRpmIs(rpmFactory("y.rpm"));
    Kiv::Dir::root()->entityIs(config);
    Kiv::Dir::root()->entityIs(status);
    members[0] = config;
    members[1] = status;
    members[2] = info;
    members[3] = info->rpm("x.rpm");
    members[4] = config->installation(7);
    members[5] = info->installedRpm("y.rpm");
    members[6] = status->info(InfoKey("it's.swix", 0));
    members[7] = info->rpm("it's.rpm");
    for (std::size_t i = 0; i < std::size(members); ++i)
      counts[i] = members[i]->references();
  }
  ~Tree() {
    Kiv::Dir::root()->entityDel(config->name());
    Kiv::Dir::root()->entityDel(status->name());
  }
  // Nothing a parse did stays counted.
  void checkCounts() const {
    for (std::size_t i = 0; i < std::size(members); ++i)
      if (members[i]->references() != counts[i]) std::abort();
  }
};

// Reads the whole of s as a T; a value that reads must write a text that
// reads back as the same value.
template <class T>
void roundTrip(Kiv::String8 const& s) {
  using Kiv::valueToStrep;
  T v{};
  try {
    v = Kiv::strepToValue(s, static_cast<T*>(nullptr));
  } catch (Kiv::RangeException const&) {
    return;
  }
  if (Kiv::strepToValue(valueToStrep(v), static_cast<T*>(nullptr)) != v)
    std::abort();
}

// A key with '/' in its file name does not read back (InfoKey's text form).
void infoKey(Kiv::String8 const& s) {
  InfoKey k;
  try {
    k = Kiv::strepToValue(s, static_cast<InfoKey*>(nullptr));
  } catch (Kiv::RangeException const&) {
    return;
  }
  if (k.filename().view().find('/') != std::string_view::npos) return;
  if (Kiv::strepToValue(valueToStrep(k), static_cast<InfoKey*>(nullptr)) != k)
    std::abort();
}

// The lenient reader: never past the end, and only what it read.
void dectol(Kiv::String8 const& s) {
  It it(s, 0);
  It const end(s, s.size());
  long const v = Kiv::dectol(it, end);
  if (it.position() > end.position()) std::abort();
  if (it.position() == 0 && v != 0) std::abort();
}

// A reference read with its end anywhere in the text; the reader stays
// before the end and an entity it names is a T.
template <class T>
void reference(Kiv::String8 const& s, Tree const& tree) {
  for (Kiv::U32 cut : {s.size(), s.size() / 2}) {
    It it(s, 0);
    It const end(s, cut);
    try {
      Kiv::Ptr<T> e =
          Kiv::sequenceToValue(it, end, static_cast<Kiv::Ptr<T>*>(nullptr));
      if (it.position() > cut) std::abort();
      if (e) {
        // What names an entity of the tree names it again when written.
        Kiv::String8 const text = Kiv::valueToStrepOfRawPtr(e.ptr(), typeid(T));
        if (text.view() != "null" &&
            Kiv::strepToValue<Kiv::Ptr<Kiv::Entity>>(text).ptr() != e.ptr())
          std::abort();
      }
    } catch (Kiv::RangeException const&) {
      if (it.position() > cut) std::abort();
    }
    tree.checkCounts();
  }
}

using Parser = void (*)(Kiv::String8 const&, Tree const&);

template <class T>
void value(Kiv::String8 const& s, Tree const&) {
  roundTrip<T>(s);
}

// Seeds start with these indices: append, never reorder.
Parser const kParsers[] = {
    value<Kiv::String8>,
    value<Kiv::Name>,
    value<bool>,
    value<int>,
    value<unsigned>,
    value<long>,
    value<unsigned long>,
    value<long long>,
    value<unsigned long long>,
    [](Kiv::String8 const& s, Tree const&) { dectol(s); },
    [](Kiv::String8 const& s, Tree const&) { infoKey(s); },
    value<Info::Format>,
    value<Info::Status>,
    value<Info::Presence>,
    value<Status::InitializationStatus>,
    reference<Kiv::Entity>,
    reference<InstallationConfig>,
    reference<Config>,
    reference<Rpm>,
    reference<Info>,
    reference<Status>,
};
constexpr std::size_t kCount = std::size(kParsers);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  Tree const tree;
  try {
    if (size > 0 && data[0] < kCount) {
      Kiv::String8 const s(
          std::string_view(reinterpret_cast<char const*>(data + 1), size - 1));
      kParsers[data[0]](s, tree);
    } else {
      Kiv::String8 const s(
          std::string_view(reinterpret_cast<char const*>(data), size));
      for (Parser p : kParsers) p(s, tree);
    }
  } catch (Kiv::Exception const&) {
    // Only the readers' RangeException is expected; it is caught above.
    std::abort();
  }
  tree.checkCounts();
  return 0;
}
