/*
 * Records the declarations made by modules as a tree of nodes and prints that tree as indented
 * text. Namespaces and types open scopes on a stack, attributes become leaves of the innermost
 * scope, and a scope exit pops the stack. Calls must nest properly: handleAttr starts an attribute
 * context that has to be exited before any further declaration or scope exit. The handlers throw
 * an internal exception when called out of order or before the reactor is ready, and each
 * successful one raises the declaration count.
 */
#include "Kiv/Declarations.h"

#include <algorithm>
#include <string>

#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Kiv {

namespace {

// The shorter list is padded with empty names, so nothing is dropped: names {a, b} with types
// {U32} give (a, U32) and (b, empty), which print as "a:U32, b:".
std::vector<IntrospectionParam> zipParams(std::vector<Name> const& names,
                                          std::vector<Name> const& types) {
  std::vector<IntrospectionParam> out;
  std::size_t const n = std::max(names.size(), types.size());
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({i < names.size() ? names[i] : Name(),
                   i < types.size() ? types[i] : Name()});
  return out;
}

}  // namespace

IntrospectionReactor::IntrospectionReactor() = default;

// Types get their type nodes after the declarations of a module, so the
// names that the declarations gave are used first.
Name IntrospectionReactor::typeName(KivType const* t) const {
  if (!t) return Name();
  auto it = declared_.find(t);
  return it != declared_.end() ? it->second : t->qualifiedName();
}
IntrospectionReactor::~IntrospectionReactor() = default;

Ptr<IntrospectionReactor> IntrospectionReactor::global() {
  // The initializer runs once even if several threads ask together. The static is a plain pointer,
  // so no destructor runs for the reactor at program exit.
  static IntrospectionReactor* const g = [] {
    auto* r = new IntrospectionReactor;
    r->isNondestructingIs(true);
    return r;
  }();
  return Ptr<IntrospectionReactor>(g);
}

void IntrospectionReactor::checkReady() const {
  if (!ready_) throwInternalException("introspection reactor not ready");
}

IntrospectionNode& IntrospectionReactor::innermost() {
  return open_.empty() ? root_ : *open_.back().node;
}

// Searches outwards past namespaces, whose entries carry a null type. The result is null when no
// type is open.
KivType const* IntrospectionReactor::innermostType() const {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it)
    if (it->type) return it->type;
  return nullptr;
}

void IntrospectionReactor::checkAttrScope(KivAttr const& a,
                                          char const* what) const {
  if (attrContext_)
    throwInternalException(
        format("%s %s inside an attribute context", what, a.name().c_str()));
  // Only the top of the stack counts: a namespace opened inside the type, or a nested type still
  // open, makes the attribute fail even though its owner is open further down.
  if (open_.empty() || !open_.back().type || open_.back().type != a.owner())
    throwInternalException(
        format("%s %s outside the scope of its type", what, a.name().c_str()));
}

IntrospectionNode& IntrospectionReactor::openScope(IntrospectionNode node,
                                                   KivType const* type) {
  IntrospectionNode& parent = innermost();
  // The root's name is left out, since joining it would put a stray "::" in front. A namespace A
  // at the top stays "A", and a type B within it becomes "A::B".
  node.qualifiedName = parent.kind == IntrospectionNode::Kind::root
                           ? node.name
                           : Name(parent.qualifiedName + "::" + node.name);
  parent.children.push_back(std::move(node));
  // The stack keeps a pointer into the parent's children. It stays good because new nodes go only
  // to the innermost scope, so the parent's list does not grow until this scope is closed.
  open_.push_back({&parent.children.back(), type});
  return parent.children.back();
}

// Reads the attribute once and stores the values in the node. Whatever should appear in the record
// must therefore be set on the attribute before this call.
IntrospectionNode& IntrospectionReactor::recordAttr(
    KivAttr const& a, IntrospectionNode::Via via) {
  IntrospectionNode n;
  n.kind = IntrospectionNode::Kind::attr;
  n.via = via;
  n.name = a.name();
  n.id = a.id();
  n.valueType = typeName(a.valueType());
  n.keyType = typeName(a.keyType());
  n.flags = a.flags();
  if (auto f = a.introspectionFlags()) n.introspection = static_cast<U32>(*f);
  if (a.keyAttr()) n.keyAttr = a.keyAttr()->name();
  n.keyAttrName = a.keyAttrName();
  n.elementParams = zipParams(a.elementArgNameQ(), a.elementArgTypeQ());
  n.ordered = a.isOrdered();
  n.collectionKind = a.collectionKind();
  IntrospectionNode& scope = innermost();
  scope.children.push_back(std::move(n));
  return scope.children.back();
}

void IntrospectionReactor::handleNameSpace(char const* name) {
  checkReady();
  if (!name || !*name) throwInternalException("namespace without a name");
  if (attrContext_)
    throwInternalException(
        format("namespace %s inside an attribute context", name));
  IntrospectionNode n;
  n.kind = IntrospectionNode::Kind::nameSpace;
  n.name = Name(name);
  // The null type marks the scope as a namespace: innermostType passes over it, and attributes are
  // refused directly inside it.
  openScope(std::move(n), nullptr);
  ++declarations_;
}

void IntrospectionReactor::handleType(Ptr<KivType const> const& type,
                                      Ptr<KivType const> const& base) {
  checkReady();
  if (!type) throwInternalException("null type declared");
  if (attrContext_)
    throwInternalException(
        format("type %s inside an attribute context", type->name().c_str()));
  // The type object is the module's and never const: only the declaration
  // passes it as one.
  const_cast<KivType*>(type.ptr())
      ->scopeIs(const_cast<KivType*>(innermostType()));
  IntrospectionNode n;
  n.kind = IntrospectionNode::Kind::type;
  n.name = type->name();
  // A null base gives an empty name, which prints as "-".
  n.base = typeName(base.ptr());
  // From here on typeName answers with this scope-derived name, so later attributes and derived
  // types can refer to the type before its type node exists.
  declared_[type.ptr()] = openScope(std::move(n), type.ptr()).qualifiedName;
  ++declarations_;
}

// Creates the attribute itself, unlike handleAttr, and starts no attribute context, so another
// declaration may follow at once.
Ptr<KivAttr> IntrospectionReactor::defNoninstantiatingAttr(
    Ptr<KivType> const& type, Name name, Ptr<KivType> const& valueType,
    Ptr<KivType> const& keyType, KivAttr::AttrFlags const& flags,
    KivAttr::KivAttrIntrospectionFlags introspection, AttributeId id) {
  checkReady();
  if (!type) throwInternalException("attribute declared for a null type");
  if (attrContext_ || open_.empty() || open_.back().type != type.ptr())
    throwInternalException(format("attribute %s outside the scope of %s",
                                  name.c_str(), type->name().c_str()));
  // Throws if the name is already taken in the type's scope; nothing has been recorded or counted
  // by then.
  Ptr<KivAttr> a = type->type_Attr()->attrIs(std::move(name), valueType,
                                             nullptr, nullptr, flags, id);
  if (keyType) a->keyTypeIs(keyType);
  a->introspectionFlagsIs(introspection);
  type->attributeQEnq(a);
  // Comes after the key type and introspection flags are set, because the node would otherwise
  // lack them.
  recordAttr(*a, IntrospectionNode::Via::def);
  ++declarations_;
  return a;
}

void IntrospectionReactor::handleAttr(Ptr<KivAttr> const& attr) {
  checkReady();
  if (!attr) throwInternalException("null attribute declared");
  checkAttrScope(*attr, "attribute");
  recordAttr(*attr, IntrospectionNode::Via::handleAttr);
  // Set last, so a failed check leaves no context open.
  attrContext_ = true;
  ++declarations_;
}

void IntrospectionReactor::handleAttrContextExit() {
  checkReady();
  if (!attrContext_) throwInternalException("no attribute context to exit");
  attrContext_ = false;
  ++declarations_;
}

void IntrospectionReactor::handleScopeExit() {
  checkReady();
  if (open_.empty()) throwInternalException("no scope to exit");
  if (attrContext_)
    throwInternalException("scope exit inside an attribute context");
  Open const o = open_.back();
  // Flags, size, constructor parameters and value attribute are read on exit rather than in
  // handleType, so settings made on the type while its scope was open are included. A namespace
  // has no type and is simply popped.
  if (o.type) {
    IntrospectionNode& n = *o.node;
    n.typeFlags = o.type->typeFlags();
    n.size = o.type->size();
    n.ctorParams =
        zipParams(o.type->constructorArgNameQ(), o.type->constructorArgTypeQ());
    if (KivAttr const* v = o.type->valAttr()) n.valAttr = v->name();
  }
  open_.pop_back();
  ++declarations_;
}

// ---- Text of the record

namespace {

void appendParams(std::string& out, char const* label,
                  std::vector<IntrospectionParam> const& ps) {
  if (ps.empty()) return;
  out += ' ';
  out += label;
  out += '(';
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ", ";
    out += ps[i].name.view();
    out += ':';
    out += ps[i].typeName.view();
  }
  out += ')';
}

// Writes one line per node, parents before children, in declaration order. The root prints nothing
// and its children start at depth 0, so an attribute of a type in a top-level namespace is at
// depth 2, indented four spaces.
void appendNode(std::string& out, IntrospectionNode const& n, int depth) {
  using K = IntrospectionNode::Kind;
  if (n.kind != K::root) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    switch (n.kind) {
      case K::nameSpace:
        out += "namespace ";
        out += n.qualifiedName.view();
        break;
      case K::type:
        // The view points into the temporary that format returns, which lives until the end of the
        // statement, long enough for the append to copy it.
        out += format("type %s base=%s flags=0x%x size=%u",
                      n.qualifiedName.c_str(),
                      n.base.empty() ? "-" : n.base.c_str(),
                      n.typeFlags.value(), n.size)
                   .view();
        appendParams(out, "ctor", n.ctorParams);
        if (!n.valAttr.empty())
          out += format(" value=%s", n.valAttr.c_str()).view();
        break;
      case K::attr:
        out += format("attr %s %d %s flags=0x%x/0x%x", n.name.c_str(), n.id,
                      n.valueType.empty() ? "-" : n.valueType.c_str(),
                      n.flags.word0, n.flags.word1)
                   .view();
        // Tests presence, not value: flags that were set to zero still print as 0x0.
        if (n.introspection)
          out += format(" introspection=0x%x", *n.introspection).view();
        if (!n.keyType.empty())
          out += format(" keyType=%s", n.keyType.c_str()).view();
        if (!n.keyAttr.empty())
          out += format(" keyAttr=%s", n.keyAttr.c_str()).view();
        if (!n.keyAttrName.empty())
          out += format(" keyAttrName=%s", n.keyAttrName.c_str()).view();
        appendParams(out, "element", n.elementParams);
        // Has three outcomes: nothing when the order was not stated, otherwise "ordered" or
        // "unordered".
        if (n.ordered) out += *n.ordered ? " ordered" : " unordered";
        if (n.collectionKind)
          out += format(" kind=0x%x", n.collectionKind).view();
        out +=
            n.via == IntrospectionNode::Via::def ? " (def)" : " (handleAttr)";
        break;
      case K::root:
        break;
    }
    out += '\n';
  }
  for (auto const& c : n.children)
    appendNode(out, c, n.kind == K::root ? 0 : depth + 1);
}

}  // namespace

// May be called while scopes are open, but a type still open does not yet show the details that
// handleScopeExit fills in.
String8 IntrospectionReactor::recordText() const {
  std::string out;
  appendNode(out, root_, 0);
  return String8(out);
}

}  // namespace Kiv
