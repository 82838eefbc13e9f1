// The README's generic tool: one entity's attributes by the type registry's
// names, read through the generic interface. print_entity.cpp does the same
// for a whole tree.
#include <cstdio>

#include "ExtensionMgr/model/Model.h"
#include "Kiv/GenericIf.h"

using Op = Kiv::GenericIf::AttributeOp;

void print(Kiv::GenericIf const& g) {
  Kiv::KivType const* t = g.type();
  for (Kiv::U32 i = 0; i < t->attributeQCount(); ++i) {
    Kiv::KivAttr const& a = *t->attributeQ(i);
    if (a.isCollection()) {  // members by key
      for (auto it = g.attributeIteratorConst(a.id()); it; ++it)
        std::printf("%s[%s]\n", a.name().c_str(), it.key()->strRep().c_str());
      continue;
    }
    try {
      auto v = const_cast<Kiv::GenericIf&>(g).attributeOp(Op(a.id(), Op::kRead),
                                                          nullptr, nullptr);
      std::printf("%s: %s\n", a.name().c_str(),
                  v ? v->strRep().c_str() : "null");
    } catch (Kiv::Exception const&) {
      // Framework bookkeeping such as fwkKey is not readable this way.
    }
  }
}

int main() {
  auto status = Kiv::make<Extension::Status>("status");
  status->initializationStatusIs(Extension::Status::completed);
  status->infoIs(Extension::InfoKey("tools.swix", 2));

  auto g = Kiv::KivType::genericIf(status.ptr(), /*isConst=*/true);
  print(*g);  // name: 'status' ... initializationStatus: 'completed' ...
}
