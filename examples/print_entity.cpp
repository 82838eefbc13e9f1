// A tool that prints an entity's attributes without knowing its type: the
// type registry names the attributes, the generic interface reads them and
// walks the collections. Only the set-up below uses the model's classes.
#include <cstdio>
#include <string>

#include "ExtensionMgr/model/Model.h"
#include "Kiv/Dir.h"
#include "Kiv/GenericIf.h"

namespace {

using Kiv::GenericIf;
using Op = GenericIf::AttributeOp;

void print(GenericIf const& g, int depth);

void line(int depth, std::string const& text) {
  std::printf("%*s%s\n", 2 * depth, "", text.c_str());
}

// A collection: its members by key. Members of a collection that creates
// them (the registry lists its creating arguments) are printed in full,
// references by their reference text.
void printCollection(GenericIf const& g, Kiv::KivAttr const& a, int depth) {
  line(depth, a.name().stdString() + ":");
  bool const owning = !a.elementArgNameQ().empty();
  for (auto it = g.attributeIteratorConst(a.id()); it; ++it) {
    Kiv::Ptr<GenericIf const> member = it.obj();
    line(depth + 1, "[" + it.key()->strRep().stdString() + "]" +
                        (owning ? "" : " -> " + member->strRep().stdString()));
    if (owning) print(*member, depth + 2);
  }
}

void print(GenericIf const& g, int depth) {
  Kiv::KivType const* t = g.type();
  for (Kiv::U32 i = 0; i < t->attributeQCount(); ++i) {
    Kiv::KivAttr const& a = *t->attributeQ(i);
    if (a.isCollection()) {
      printCollection(g, a, depth);
      continue;
    }
    try {
      auto v = const_cast<GenericIf&>(g).attributeOp(Op(a.id(), Op::kRead),
                                                     nullptr, nullptr);
      line(depth, a.name().stdString() + ": " +
                      (v ? v->strRep().stdString() : "null"));
    } catch (Kiv::Exception const&) {
      // Framework bookkeeping such as fwkKey is not readable this way.
    }
  }
}

}  // namespace

int main() {
  auto status = Extension::statusFactory("status");
  Kiv::Dir::root()->entityIs(status);
  status->initializationStatusIs(Extension::Status::completed);
  auto info = status->infoIs(Extension::InfoKey("tools.swix", 2));
  info->presenceIs(Extension::Info::present);
  info->formatIs(Extension::Info::formatSwix);
  auto rpm = info->rpmIs("tools-1.0.x86_64.rpm");
  rpm->packageNameIs("tools");
  rpm->versionIs("1.0");
  rpm->installedSizeIs(4096);
  info->installedRpmIs(rpm);

  // From here on, only the generic interface.
  Kiv::Ptr<GenericIf> g = Kiv::KivType::genericIf(status.ptr(), true);
  line(0,
       g->type()->qualifiedName().stdString() + " " + g->strRep().stdString());
  print(*g, 1);

  Kiv::Dir::root()->entityDel("status");
  return 0;
}
