/*
 * Converts between entity pointers and path texts such as /'a'/items['k']. Reading starts at the
 * root directory and moves down one step at a time, advancing the caller's iterator past what was
 * consumed; writing climbs the parent chain and then reads its own text back before returning it.
 * A quoted step is looked up in a directory, a name[key] step through the owner's type. Malformed
 * text raises a range exception that gives the column, while a step that cannot be followed makes
 * the result null and the remaining syntax is still checked.
 */
#include "Kiv/Reference.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Kiv/Dir.h"
#include "Kiv/Exception.h"
#include "Kiv/KivType.h"
#include "Kiv/Text.h"

namespace Kiv {

namespace {

using It = String8::IteratorConst;

[[noreturn]] void bad(char const* what, It const& at) {
  throwRangeException(
      format("entity reference: %s at column %u", what, at.position()));
}

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

bool isIdentifier(std::string_view s) {
  if (s.empty() || !isIdentStart(s[0])) return false;
  for (char c : s)
    if (!isIdentChar(c)) return false;
  return true;
}

// The raw text of a key, quotes included, leaving `it` before the ']'.
String8 readKeyText(It& it, It const& end) {
  std::string_view const rest = it.rest(end);
  std::size_t n = 0;
  if (!rest.empty() && rest[0] == '\'') {
    n = 1;
    for (;;) {
      if (n >= rest.size()) bad("unterminated key", it);
      char const c = rest[n];
      // A backslash takes the next character with it, so an escaped quote does not end the key:
      // 'a\'b' is read as six characters. If the backslash is last, n passes the end and the size
      // check above catches it before rest[n] is read.
      if (c == '\\') {
        n += 2;
        continue;
      }
      ++n;
      if (c == '\'') break;
    }
  } else {
    while (n < rest.size() && rest[n] != ']') ++n;
    // Reached for "[]" and for text ending right after the '['. An unquoted key with no ']' runs
    // to the end instead, and the caller reports the missing bracket.
    if (n == 0) bad("empty key", it);
  }
  String8 key(rest.substr(0, n));
  it += static_cast<U32>(n);
  return key;
}

// One collection step "name[key]" at `it`; resolves it against `owner` when
// there is one.
Ptr<Entity> readCollectionStep(It& it, It const& end, Entity* owner) {
  std::string_view rest = it.rest(end);
  // Starts at 1 because the caller has already tested the first character with isIdentStart.
  std::size_t n = 1;
  while (n < rest.size() && isIdentChar(rest[n])) ++n;
  Name const collection(rest.substr(0, n));
  it += static_cast<U32>(n);
  rest = it.rest(end);
  if (rest.empty() || rest[0] != '[') bad("expected '['", it);
  ++it;
  It const keyStart = it;
  String8 const key = readKeyText(it, end);
  rest = it.rest(end);
  if (rest.empty() || rest[0] != ']') bad("expected ']'", it);
  ++it;
  // Tested only after the whole step is consumed, so a null owner still leaves the iterator behind
  // the ']' and syntax errors are still reported.
  if (!owner) return nullptr;
  KivType const* type = owner->fwkType();
  if (!type) return nullptr;
  try {
    return type->kivMember(owner, collection, key);
  } catch (Exception const& e) {
    // Puts the caller's iterator back on the key, so that its position agrees with the column in
    // the message.
    it = keyStart;
    throwRangeException(format("entity reference: key %s at column %u: %s",
                               key.c_str(), keyStart.position(), e.what()));
  }
}

}  // namespace

Ptr<Entity> sequenceToValueOfPtr(It& it, It const& end, Entity*) {
  std::string_view rest = it.rest(end);
  // Only the prefix is compared: "nullable" gives null and leaves "able" for the caller.
  if (rest.starts_with("null")) {
    it += 4;
    return nullptr;
  }
  if (rest.empty() || rest[0] != '/') bad("expected '/' or null", it);
  ++it;
  Ptr<Entity> cur(Dir::root());
  for (bool first = true;; first = false) {
    rest = it.rest(end);
    char const c = rest.empty() ? '\0' : rest[0];
    if (c == '\'') {
      Name const n = sequenceToValue(it, end, static_cast<Name*>(nullptr));
      Dir const* d = dynamic_cast<Dir const*>(cur.ptr());
      // Once cur is null or not a directory it becomes null, and the loop goes on to consume the
      // remaining steps.
      cur = d ? d->entity(n) : nullptr;
    } else if (isIdentStart(c)) {
      cur = readCollectionStep(it, end, cur.ptr());
    } else if (first) {
      break;  // "/" alone: the root directory
    } else {
      bad("expected a quoted name or a collection", it);
    }
    rest = it.rest(end);
    if (rest.empty() || rest[0] != '/') break;
    ++it;
  }
  return cur;
}

// The text "null" stands both for a null pointer and for an entity that has no readable path, so
// callers cannot tell the two apart.
String8 valueToStrepOfRawPtr(Entity const* e, std::type_info const&) {
  String8 const none("null");
  if (!e) return none;
  Dir const* const root = Dir::root();
  std::vector<String8> steps;  // from e upwards
  for (Entity const* cur = e; cur != root;) {
    Entity const* p = cur->parent();
    // A parent chain this long is a cycle, not a path.
    if (!p || steps.size() > 4096) return none;
    if (dynamic_cast<Dir const*>(p)) {
      steps.push_back(valueToStrep(cur->name()));
    } else {
      KivType const* t = cur->fwkType();
      String8 const key = t ? t->kivMemberKeyStrep(cur) : String8();
      String8 const collection = p->attributeString(cur->parentAttrId());
      if (key.empty() || !isIdentifier(collection.view())) return none;
      steps.push_back(collection + "[" + key + "]");
    }
    cur = p;
  }
  std::string text;
  for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
    text += '/';
    text += s->view();
  }
  // No steps were collected when e is the root itself, whose path is a bare slash.
  String8 const out(text.empty() ? std::string("/") : text);
  // Written only if it reads back as e: a key whose text form does not read
  // back, or a member that its collection no longer holds, would otherwise
  // give a text naming another entity or none.
  try {
    Expect expected(Exception::kRange);
    It it(out, 0);
    It const end(out, out.size());
    Ptr<Entity> back =
        sequenceToValueOfPtr(it, end, static_cast<Entity*>(nullptr));
    // The end test matters because the reader stops quietly at the first character that does not
    // continue the path.
    if (back.ptr() == e && it == end) return out;
  } catch (Exception const&) {
  }
  return none;
}

void cannotConvert(It& it, It const&, std::type_info const& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string const name =
      status == 0 && demangled ? demangled : std::string(type.name());
  // The demangled buffer comes from malloc, hence free, and only after the name has been copied;
  // free accepts the null of a failed call.
  std::free(demangled);
  throwRangeException(
      format("cannot convert the entity reference ending at column %u to %s",
             it.position(), name.c_str()));
}

}  // namespace Kiv
