// What the introspection record declares, for the hosts that load the
// module themselves.
#pragma once

#include <string>
#include <vector>

#include "Kiv/KivType.h"

namespace hosttest {

// The qualified names of the types below the record's namespaces, in order.
inline std::vector<std::string> declaredTypes(
    Kiv::IntrospectionNode const& root) {
  std::vector<std::string> out;
  for (auto const& ns : root.children)
    for (auto const& t : ns.children)
      if (t.kind == Kiv::IntrospectionNode::Kind::type)
        out.push_back(t.qualifiedName.stdString());
  return out;
}

}  // namespace hosttest
