// A canonical text form of an entity tree, through the generic interface:
// every readable attribute in declaration order, collections by their key
// texts in ascending order (so two copies whose hash maps iterate
// differently print the same), owned members in full, references by key.
// Two copies of a tree are equal when their dumps are.
#pragma once

#include <string>

#include "Kiv/Export.h"

namespace Kiv {

class Entity;

KIV_EXPORT std::string canonicalDump(Entity const& root);

// With `digests`, each entity that has a digest (Kiv/Digest.h) also prints
// it, as "digest: " and 16 hexadecimal digits, after its attributes.
struct DumpOptions {
  bool digests = false;
};
KIV_EXPORT std::string canonicalDump(Entity const& root,
                                     DumpOptions const& options);

}  // namespace Kiv
