# The big tree's data as the Cap'n Proto peer carries it: one Info holding
# its packages, each with the fields the tree gives it.
@0xcc54811b9893c713;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("extbench::cp");

struct Rpm {
  filename @0 :Text;
  version @1 :Text;
  summary @2 :Text;
  installedSize @3 :UInt64;
}

struct Info {
  filename @0 :Text;
  generation @1 :UInt32;
  rpm @2 :List(Rpm);
}
