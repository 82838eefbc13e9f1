// The introspection reactor: receives a module's declarations of namespaces,
// types and attributes, applies them to the type objects and keeps a record
// of them as a tree of scopes that tools and tests can read back.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "Kiv/Export.h"
#include "Kiv/KivType.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"
#include "Kiv/Types.h"

namespace Kiv {

struct IntrospectionParam {
  Name name;
  Name typeName;
  bool operator==(IntrospectionParam const&) const = default;
};

// One recorded declaration. Scopes (the root, namespaces, types) hold their
// declarations as children in the order received; attributes have none.
struct IntrospectionNode {
  enum class Kind : U8 { root, nameSpace, type, attr };
  // How an attribute reached the reactor: defNoninstantiatingAttr or
  // handleAttr.
  enum class Via : U8 { none, def, handleAttr };

  Kind kind = Kind::root;
  Name name;           // namespace name, type short name, attribute name
  Name qualifiedName;  // namespace and type: the enclosing names and this one,
                       // joined by "::"

  // Types, taken when the scope closes.
  Name base;  // qualified name of the base given to handleType; empty: none
  KivType::KivTypeFlags typeFlags;
  unsigned size = 0;
  std::vector<IntrospectionParam> ctorParams;
  Name valAttr;  // name of the installed value attribute; empty: none

  // Attributes, taken when declared.
  Via via = Via::none;
  AttributeId id = 0;
  Name valueType;  // qualified names; empty: none
  Name keyType;
  KivAttr::AttrFlags flags;
  std::optional<U32> introspection;
  Name keyAttr;  // name of the key attribute given at creation; empty: none
  Name keyAttrName;
  std::vector<IntrospectionParam> elementParams;
  std::optional<bool> ordered;
  U32 collectionKind = 0;

  std::vector<IntrospectionNode> children;
};

class KIV_EXPORT IntrospectionReactor : public PtrInterface {
 public:
  IntrospectionReactor();
  IntrospectionReactor(IntrospectionReactor const&) = delete;
  IntrospectionReactor& operator=(IntrospectionReactor const&) = delete;
  ~IntrospectionReactor() override;

  // The process-wide reactor that modules declare to. Never destroyed.
  static Ptr<IntrospectionReactor> global();

  // Whether declarations are taken now. A module tests this before it
  // declares anything; a declaration made while not ready raises
  // InternalException and changes nothing. A new reactor is ready.
  bool isReady() const { return ready_; }
  void readyIs(bool v) { ready_ = v; }

  // Every declaration below raises InternalException, recording nothing,
  // when it does not fit the open scopes: handleType and handleNameSpace
  // need no open attribute context, attributes need the innermost scope to
  // be their type's, handleAttrContextExit an open context and
  // handleScopeExit an open scope without one.

  // Opens a namespace scope.
  virtual void handleNameSpace(char const* name);
  // Opens the scope of `type`, recording `base` (may be null). The type's
  // enclosing type becomes the innermost open type, if any.
  virtual void handleType(Ptr<KivType const> const& type,
                          Ptr<KivType const> const& base);
  // Creates a scalar attribute in `type`'s scope and attribute queue and
  // records it; no attribute context is opened.
  virtual Ptr<KivAttr> defNoninstantiatingAttr(
      Ptr<KivType> const& type, Name name, Ptr<KivType> const& valueType,
      Ptr<KivType> const& keyType, KivAttr::AttrFlags const& flags,
      KivAttr::KivAttrIntrospectionFlags introspection, AttributeId id);
  // Records an attribute that the module created and enqueued itself, and
  // opens its attribute context.
  virtual void handleAttr(Ptr<KivAttr> const& attr);
  virtual void handleAttrContextExit();
  // Closes the innermost scope; a type scope records the type's state now.
  virtual void handleScopeExit();

  // The record: a root node whose children are the outermost scopes.
  IntrospectionNode const& record() const { return root_; }
  // Declarations taken so far, of every kind.
  U64 declarationCount() const { return declarations_; }
  U32 openScopeCount() const { return static_cast<U32>(open_.size()); }
  // The record as text, one indented line per node.
  String8 recordText() const;

 private:
  struct Open {
    IntrospectionNode* node;
    KivType const* type;  // null for a namespace
  };
  Name typeName(KivType const* t) const;
  void checkReady() const;
  IntrospectionNode& innermost();
  KivType const* innermostType() const;
  void checkAttrScope(KivAttr const& a, char const* what) const;
  IntrospectionNode& recordAttr(KivAttr const& a, IntrospectionNode::Via via);
  IntrospectionNode& openScope(IntrospectionNode node, KivType const* type);

  bool ready_ = true;
  bool attrContext_ = false;
  U64 declarations_ = 0;
  IntrospectionNode root_;
  std::map<KivType const*, Name> declared_;
  // Each entry is the last child of the one before, so appending to the
  // innermost scope never moves an open node.
  std::vector<Open> open_;
};

}  // namespace Kiv
