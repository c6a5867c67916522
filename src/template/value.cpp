// Template values and the template language's operations on them. The
// behaviour follows the reference semantics of the language (Python's):
// integer and float arithmetic, text repetition, list concatenation,
// printing of containers as literals, and the error texts of failed
// operations.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <limits>
#include <locale.h>

#include "utils/text.hpp"
#include "template/case_tables.hpp"
#include "template/value_impl.hpp"

namespace zandrel::tmpl {

using namespace detail;

// ---- Value construction and the public accessors ----

Value::Value(const char* s) : Value(std::string(s)) {}
// Each text form funnels into the rvalue constructor, which moves the text into a shared StrObj.
Value::Value(std::string_view s) : Value(std::string(s)) {}
Value::Value(const std::string& s) : Value(std::string(s)) {}
Value::Value(std::string&& s) : kind_(Kind::String), p_(std::make_shared<StrObj>(StrObj{std::move(s)})) {}

// Lists built here get the default sequence flag from make_list.
Value Value::list(std::vector<Value> items) { return Access::make_list(std::move(items)); }

Value Value::map() {
  Value v;
  v.kind_ = Kind::Map;
  v.p_ = std::make_shared<MapObj>();
  return v;
}

// The name is shown when the function is printed, as "<function name>", or as "<function
// <anonymous>>" when it is empty.
Value Value::function(Function fn, std::string name) {
  Value v;
  v.kind_ = Kind::Function;
  v.p_ = std::make_shared<FuncObj>(FuncObj{std::move(fn), std::move(name)});
  return v;
}

namespace {
// Attributes are looked up only when attrs is a map; with any other kind the object reports no
// attributes at all. repr is the fixed text, which append_str prints for Object values.
struct PlainObject : NativeObj {
  Value attrs;
  std::string text;
  bool getattr(std::string_view name, Value& out) const override {
    if (attrs.kind() != K::Map) return false;
    if (const Value* v = Access::map(attrs).find(name)) {
      out = *v;
      return true;
    }
    return false;
  }
  std::string repr() const override { return text; }
};
}  // namespace

// The list starts empty but pending. size, truthy and py_len ask the source for its count without
// pulling items, and ListObj::fill pulls them later.
Value Value::lazy_list(std::shared_ptr<ItemSource> source) {
  Value v = detail::Access::make_list({});
  static_cast<detail::ListObj*>(v.p_.get())->source = std::move(source);
  return v;
}

Value Value::object(Value attributes, std::string text) {
  auto obj = std::make_shared<PlainObject>();
  obj->attrs = std::move(attributes);
  obj->text = std::move(text);
  return Access::make_native(std::move(obj));
}

// Strict: only a Bool is accepted, so no truthiness conversion happens here.
bool Value::as_bool() const {
  if (kind_ != Kind::Bool) throw std::logic_error("template value is not a boolean");
  return u_.b;
}

// A Bool counts as 0 or 1. A big integer throws overflow_error instead of being truncated.
std::int64_t Value::as_int() const {
  if (kind_ == Kind::Bool) return u_.b ? 1 : 0;
  if (kind_ != Kind::Int) throw std::logic_error("template value is not an integer");
  if (flags_ == kBig) throw std::overflow_error("template integer does not fit in 64 bits");
  return u_.i;
}

double Value::as_float() const {
  if (kind_ == Kind::Float) return u_.f;
  // Big integers go through int_to_double; others are converted directly.
  if (kind_ == Kind::Int) return flags_ == kBig ? int_to_double(*this) : static_cast<double>(u_.i);
  if (kind_ == Kind::Bool) return u_.b ? 1.0 : 0.0;
  throw std::logic_error("template value is not a number");
}

const std::string& Value::as_string() const {
  if (kind_ != Kind::String) throw std::logic_error("template value is not text");
  // The reference points into the string's shared storage and stays valid only while a value
  // holding that storage lives.
  return Access::str(*this);
}

const std::vector<Value>& Value::as_list() const {
  if (kind_ != Kind::List) throw std::logic_error("template value is not a list");
  return Access::list(*this).items;
}

void Value::push_back(Value v) {
  if (kind_ != Kind::List) throw std::logic_error("template value is not a list");
  Access::list(*this).items.push_back(std::move(v));
}

void Value::set(std::string_view key, Value v) {
  if (kind_ != Kind::Map) throw std::logic_error("template value is not a map");
  // The key is stored as a text Value. An existing key keeps its position and gets the new value.
  Access::map(*this).set(Value(key), std::move(v));
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Map) throw std::logic_error("template value is not a map");
  // The returned pointer points into the entries vector, so a later set or erase can invalidate
  // it.
  return Access::map(*this).find(key);
}

std::vector<std::pair<Value, Value>> Value::entries() const {
  if (kind_ != Kind::Map) throw std::logic_error("template value is not a map");
  // Returns a copy of the entries in insertion order.
  return Access::map(*this).entries;
}

// Text length counts code points, not bytes: "héllo" has size 5. A pending lazy list reports its
// source's count without filling.
std::size_t Value::size() const {
  switch (kind_) {
    case Kind::String: return u8_len(Access::str(*this));
    case Kind::List:
      if (ItemSource* src = Access::pending_source(*this)) return src->size();
      return Access::list(*this).items.size();
    case Kind::Map: return Access::map(*this).entries.size();
    default: throw std::logic_error("template value has no size");
  }
}

// Callers get every digit of a large integer: the reference's limit on
// decimal digits holds while templates render.
std::string Value::str() const {
  AnyIntDigits any;
  return to_str(*this);
}

std::string Value::repr() const {
  AnyIntDigits any;
  std::string out;
  append_repr(out, *this);
  return out;
}

// Follows the reference rules. Undefined and None are false. A big integer is always true, because
// only values outside 64 bits carry kBig. Functions and objects are always true.
bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return u_.b;
    case Kind::Int: return u_.i != 0 || flags_ == kBig;
    case Kind::Float: return u_.f != 0.0;
    case Kind::String: return !Access::str(*this).empty();
    case Kind::List:
      if (ItemSource* src = Access::pending_source(*this)) return src->size() > 0;
      return !Access::list(*this).items.empty();
    case Kind::Map: return !Access::map(*this).entries.empty();
    case Kind::Function:
    case Kind::Object: return true;
  }
  return false;
}

// Equality goes through py_eq, so 1, 1.0 and True are all equal.
bool operator==(const Value& a, const Value& b) { return py_eq(a, b); }

const Value* CallArgs::kwarg(std::string_view name) const {
  // A linear scan; with repeated names the first one wins. The pointer refers into kwargs.
  for (const auto& [k, v] : kwargs)
    if (k == name) return &v;
  return nullptr;
}

// what() reads "name:line: message", for example "page.html:3: oops"; the three parts are also
// kept separately.
TemplateError::TemplateError(std::string name, int line, std::string message)
    : std::runtime_error(name + ":" + std::to_string(line) + ": " + message),
      name_(std::move(name)),
      line_(line),
      message_(std::move(message)) {}

namespace detail {

void fail(std::string message) { throw EvalError{std::move(message), 0}; }

// The limit is compared as a double so that a product of sizes cannot wrap before the check. The
// unit in the message depends on which limit was passed: bytes for kMaxText, items for anything
// else.
void check_size(double n, std::size_t limit) {
  if (n > static_cast<double>(limit))
    fail("result too large: more than " + std::to_string(limit) + (limit == kMaxText ? " bytes" : " items"));
}

Value Access::make_list(std::vector<Value> items, std::uint8_t seq) {
  Value v;
  v.kind_ = K::List;
  // The flag tells plain lists, tuples, dict views and ranges apart; type_name, printing and
  // comparison all read it.
  v.flags_ = seq;
  v.p_ = std::make_shared<ListObj>(ListObj{std::move(items)});
  return v;
}

Value Access::make_native(std::shared_ptr<NativeObj> obj) {
  Value v;
  v.kind_ = K::Object;
  v.p_ = std::move(obj);
  return v;
}

Value Access::make_undefined(std::string message) {
  Value v;
  // The message travels with the value and is reported by undefined_message when the value is
  // finally used.
  v.p_ = std::make_shared<UndefObj>(UndefObj{std::move(message)});
  return v;
}

Value Access::make_safe(std::string s) {
  Value v(std::move(s));
  // kSafe is the mark that is_safe tests; escaping functions pass such text through unchanged.
  v.flags_ = kSafe;
  return v;
}

Value Access::make_big(BigInt n) {
  Value v;
  v.kind_ = K::Int;
  v.flags_ = kBig;
  v.p_ = std::make_shared<BigObj>(BigObj{std::move(n)});
  return v;
}

// ---- Releasing nested containers ----

namespace {
// Together these turn the destruction of deeply nested containers into a loop instead of
// recursion. A child is queued only when this is its last owner, so destroying it would recurse.
// Example: in a list nested 100000 deep, the outer destructor queues the inner list; drain pops
// it, its own destructor queues its child and returns early because releasing is set, and the loop
// goes on.
thread_local bool releasing = false;
thread_local std::vector<Value> pending_release;

void defer(Value& v) {
  if ((v.kind() == K::List || v.kind() == K::Map) && Access::use_count(v) == 1)
    pending_release.push_back(std::move(v));
}

void drain() {
  // A nested call returns at once, so only the outermost drain empties the queue. The value popped
  // each turn is destroyed at the end of that turn.
  if (releasing) return;
  releasing = true;
  while (!pending_release.empty()) {
    Value v = std::move(pending_release.back());
    pending_release.pop_back();
  }  // each release may queue more
  releasing = false;
}
}  // namespace

void ListObj::fill() {
  // Moving the source out first makes the list no longer pending before any items arrive. The size
  // check runs before each push, which caps the list at kMaxItems. Resetting v hands next() a
  // fresh value each time.
  auto src = std::move(source);
  src->restart();
  Value v;
  while (src->next(v)) {
    check_size(static_cast<double>(items.size() + 1), kMaxItems);
    items.push_back(std::move(v));
    v = Value();
  }
}

ListObj::~ListObj() {
  // Children are queued before clear so that clearing does not recurse into long chains; drain
  // then releases them one by one.
  for (Value& v : items) defer(v);
  items.clear();
  drain();
}

MapObj::~MapObj() {
  // Keys are deferred as well as values, since tuples used as keys can nest too.
  for (auto& [k, v] : entries) {
    defer(k);
    defer(v);
  }
  entries.clear();
  drain();
}

// ---- Maps ----

namespace {

bool text_key_equals(const Value& key, std::string_view text) {
  // A non-text key never equals text, so 1 is not found by the text "1".
  if (key.kind() != K::String) return false;
  const std::string& k = sv(key);
  if (k.size() != text.size()) return false;
  if (k.size() <= 16) {  // map keys are short: no call into memcmp
    for (std::size_t i = 0; i < k.size(); ++i)
      if (k[i] != text[i]) return false;
    return true;
  }
  return std::memcmp(k.data(), text.data(), k.size()) == 0;
}
}  // namespace

// Builds a canonical text key under which equal values coincide. Text maps to itself, unless it
// starts with \x01, in which case it gains an "\x01s" tag so it cannot collide with the tagged
// kinds. Bool and Int share the "\x01i" tag, so True and 1 are one key, as py_eq demands.
// Functions and objects are keyed by address, which is identity. Plain lists, maps and other
// sequence kinds fail as unhashable.
std::string hash_key(const Value& v) {
  switch (v.kind()) {
    case K::String: {
      const std::string& s = sv(v);
      if (!s.empty() && s[0] == '\x01') return "\x01s" + s;
      return s;
    }
    case K::None: return "\x01n";
    case K::Bool: return Access::b(v) ? "\x01i1" : "\x01i0";
    case K::Int: return "\x01i" + (is_big(v) ? big_of(v).text() : std::to_string(Access::i(v)));
    case K::Float: {
      double d = Access::f(v);
      // Equal numbers are one key: 2.0 ** 64 finds 2 ** 64.
      if (std::isfinite(d) && d == std::floor(d))
        return "\x01i" + (std::fabs(d) < 9.2e18 ? std::to_string(static_cast<std::int64_t>(d)) : BigInt::from_double(d).text());
      // Floats that are not integral, and infinities and NaN, are keyed by their printed form.
      return "\x01f" + float_repr(d);
    }
    case K::List:
      if (is_tuple(v)) {
        // Each part is prefixed with its length, so ("a,b",) and ("a", "b") cannot share a key.
        // (1, "x") becomes the tag, then "3:" followed by 1's key, then "1:x".
        std::string k = "\x01t";
        for (const Value& item : items(v)) {
          std::string part = hash_key(item);
          k += std::to_string(part.size()) + ":" + part;
        }
        return k;
      }
      break;
    case K::Function:
    case K::Object: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "\x01p%p", Access::ptr(v));
      return buf;
    }
    case K::Undefined: return "\x01u";
    default: break;
  }
  fail("unhashable type: '" + type_name(v) + "'");
}

std::size_t text_hash(std::string_view text) {
  // Applies the same \x01 escape as hash_key, so a text key's hash equals std::hash of its
  // hash_key. This keeps key_hash consistent for every kind.
  if (!text.empty() && text[0] == '\x01') return std::hash<std::string>{}("\x01s" + std::string(text));
  return std::hash<std::string_view>{}(text);
}

namespace {
std::size_t key_hash(const Value& key) {
  if (key.kind() == K::String) return text_hash(sv(key));
  return std::hash<std::string>{}(hash_key(key));
}
}  // namespace

void MapObj::build_index() {
  // Maps each canonical key to its entry position. It is rebuilt from scratch, which costs one
  // pass over all entries.
  index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
  index->reserve(entries.size() * 2);
  for (std::size_t i = 0; i < entries.size(); ++i) index->emplace(hash_key(entries[i].first), i);
}

void MapObj::rehash_small() {
  // Small maps store a 32-bit hash per entry in the fixed hashes array. After an erase shifts
  // positions, these hashes must be recomputed.
  for (std::size_t i = 0; i < entries.size() && i < kSmall; ++i)
    hashes[i] = static_cast<std::uint32_t>(key_hash(entries[i].first));
}

// `hash` must be text_hash(text_key). The indexed path rebuilds the canonical key with the same
// \x01 escape. The small path compares truncated hashes before comparing text. It can read
// hashes[i] for every entry because a map without an index never holds more than kSmall entries.
const Value* MapObj::find(std::string_view text_key, std::size_t hash) const {
  if (index) {
    std::string k(text_key);
    if (!k.empty() && k[0] == '\x01') k = "\x01s" + k;
    auto it = index->find(k);
    return it == index->end() ? nullptr : &entries[it->second].second;
  }
  auto h = static_cast<std::uint32_t>(hash);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (hashes[i] == h && text_key_equals(entries[i].first, text_key)) return &entries[i].second;
  return nullptr;
}

const Value* MapObj::find(std::string_view text_key) const { return find(text_key, text_hash(text_key)); }

std::size_t MapObj::position(const Value& key) const {
  if (index) {
    auto it = index->find(hash_key(key));
    return it == index->end() ? std::string::npos : it->second;
  }
  // The small path confirms candidates with py_eq, so 1, 1.0 and True all find the same entry.
  auto h = static_cast<std::uint32_t>(key_hash(key));  // fails for unhashable keys
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (hashes[i] == h && py_eq(entries[i].first, key)) return i;
  return std::string::npos;
}

const Value* MapObj::find(const Value& key) const {
  // Text keys take the faster text path, which skips building a canonical key.
  if (key.kind() == K::String) return find(std::string_view(sv(key)));
  std::size_t pos = position(key);
  return pos == std::string::npos ? nullptr : &entries[pos].second;
}

// Replacing keeps the stored key and its place: setting 1 and then 1.0 leaves key 1 holding the
// second value. A new key records its hash while the map is small. The index is built once the
// count passes kSmall, and it is never dropped afterwards except by clear.
void MapObj::set(Value key, Value v) {
  std::size_t pos = position(key);
  if (pos != std::string::npos) {
    entries[pos].second = std::move(v);
    return;
  }
  if (index) {
    index->emplace(hash_key(key), entries.size());
  } else if (entries.size() < kSmall) {
    hashes[entries.size()] = static_cast<std::uint32_t>(key_hash(key));
  }
  entries.emplace_back(std::move(key), std::move(v));
  if (!index && entries.size() > kSmall) build_index();
}

bool MapObj::erase(const Value& key) {
  std::size_t pos = position(key);
  if (pos == std::string::npos) return false;
  // Erasing shifts every later entry down one place, so either the index or the small hashes are
  // refreshed for the new positions.
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pos));
  if (index)
    build_index();
  else
    rehash_small();
  return true;
}

void MapObj::clear() {
  entries.clear();
  // Dropping the index returns the map to small mode, which restores the rule that a map without
  // an index holds at most kSmall entries.
  index.reset();
}

// ---- UTF-8 and character classes ----

void append_utf8(std::string& out, char32_t c) {
  // Chooses a 1- to 4-byte encoding by range; U+00E9 becomes 0xC3 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // The byte count bounds the number of code points, so one reservation is enough. utf8_next
  // advances i past each sequence it decodes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out += utf8_next(s, i);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t u8_len(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so "é", stored as two bytes,
  // counts once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool py_isspace(char32_t c) {
  // Covers the ASCII blanks \t through \r and space, the separators 0x1C through 0x1F, and the
  // listed Unicode spaces.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
locale_t utf8_locale() {
  // Tries C.UTF-8, then en_US.UTF-8. The locale is created once and kept. It may be null, in which
  // case cp_isalpha treats every non-ASCII code point as a non-letter.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}
}  // namespace

const char* CaseTable::find(char32_t c) const {
  // A lower-bound binary search, which requires the entries to be sorted by code point.
  std::size_t lo = 0, hi = size;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (entries[mid].cp < c) lo = mid + 1;
    else hi = mid;
  }
  return lo < size && entries[lo].cp == c ? entries[lo].utf8 : nullptr;
}

namespace {
// The single code point a mapping gives, or `c` for a multi-character one
// (the simple mapping of \u00df is itself).
char32_t simple(const char* mapped, char32_t c) {
  if (!mapped) return c;
  std::string_view m(mapped);
  std::size_t i = 0;
  // The mapping counts as a single code point only when decoding its first character uses up the
  // whole string.
  char32_t first = utf8_next(m, i);
  return i == m.size() ? first : c;
}
}  // namespace

char32_t cp_lower(char32_t c) {
  // ASCII is handled directly; the table covers only the rest.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return simple(kLowerCase.find(c), c);
}

char32_t cp_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return simple(kUpperCase.find(c), c);
}

// A title-case request tries the title table first and then falls back to the upper table. A
// mapping may expand to several characters. Code points with no mapping are written unchanged.
void append_case(std::string& out, char32_t c, CaseKind kind) {
  const char* mapped = nullptr;
  if (kind == CaseKind::Title) mapped = kTitleCase.find(c);
  if (!mapped) mapped = (kind == CaseKind::Lower ? kLowerCase : kUpperCase).find(c);
  if (mapped) out += mapped;
  else append_utf8(out, c);
}

bool cp_isalpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  locale_t l = utf8_locale();
  return l && iswalpha_l(static_cast<wint_t>(c), l);
}

std::string py_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // after_cased records whether the previous character was cased. Only a capital sigma after a
  // cased letter needs the next character checked.
  bool after_cased = false;  // for the final form of sigma
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      after_cased = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
      ++i;
      continue;
    }
    char32_t c = utf8_next(s, i);
    if (c == 0x3A3 && after_cased) {
      // Capital sigma ending a word lowers to the final form.
      std::size_t j = i;
      // Only the following code point decides: a cased one gives the medial form U+03C3, anything
      // else (or the end of the text) the final form U+03C2. "ΟΔΟΣ" therefore ends in ς.
      char32_t next = j < s.size() ? utf8_next(s, j) : 0;
      bool next_cased = next && (cp_lower(next) != next || cp_upper(next) != next);
      append_utf8(out, next_cased ? 0x3C3 : 0x3C2);
    } else {
      append_case(out, c, CaseKind::Lower);
    }
    // A character counts as cased when lowering or uppering it changes it.
    after_cased = cp_lower(c) != c || cp_upper(c) != c;
  }
  return out;
}

// Upper-casing needs no context, so each character maps independently, and the full mapping can
// lengthen the text.
std::string py_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'a' && b <= 'z') ? b - 32 : b);
      ++i;
    } else {
      append_case(out, utf8_next(s, i), CaseKind::Upper);
    }
  }
  return out;
}

std::string py_strip(std::string_view s, const Value* chars, bool left, bool right) {
  std::u32string u = to_u32(s);
  std::u32string set;
  // A null pointer, None or Undefined means blanks. Otherwise each code point in `chars` is
  // stripped on its own, as a set: stripping "xy" from "yxabcxx" leaves "abc".
  bool ws = chars == nullptr || chars->kind() == K::None || chars->kind() == K::Undefined;
  if (!ws) {
    if (chars->kind() != K::String) fail("strip arg must be None or str");
    set = to_u32(sv(*chars));
  }
  auto strip_it = [&](char32_t c) { return ws ? py_isspace(c) : set.find(c) != std::u32string::npos; };
  std::size_t b = 0, e = u.size();
  if (left)
    while (b < e && strip_it(u[b])) ++b;
  if (right)
    while (e > b && strip_it(u[e - 1])) --e;
  // Working on code points keeps multi-byte characters whole in both the stripped set and the
  // result.
  return to_utf8(std::u32string_view(u).substr(b, e - b));
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // Works byte by byte. UTF-8 multi-byte sequences pass through, since none of their bytes equals
  // these ASCII characters. Quotes become numeric references.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> py_splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> lines;
  std::u32string u = to_u32(s);
  std::size_t start = 0, i = 0;
  // CR followed by LF counts as one break. A break at the very end adds no empty line, and empty
  // text gives no lines. "a\r\nb\n" gives ["a", "b"], or ["a\r\n", "b\n"] with keepends.
  while (i < u.size()) {
    char32_t c = u[i];
    std::size_t eol = 0;
    if (c == '\r' && i + 1 < u.size() && u[i + 1] == '\n')
      eol = 2;
    else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
             c == 0x2028 || c == 0x2029)
      eol = 1;
    if (eol) {
      std::size_t end = keepends ? i + eol : i;
      lines.push_back(to_utf8(std::u32string_view(u).substr(start, end - start)));
      i += eol;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < u.size()) lines.push_back(to_utf8(std::u32string_view(u).substr(start)));
  return lines;
}

// ---- Printing ----

std::string type_name(const Value& v) {
  // These are the reference's type names, as they appear in error texts. Safe text reports Markup,
  // and List values are named by their sequence flag.
  switch (v.kind()) {
    case K::Undefined: return "Undefined";
    case K::None: return "NoneType";
    case K::Bool: return "bool";
    case K::Int: return "int";
    case K::Float: return "float";
    case K::String: return is_safe(v) ? "Markup" : "str";
    case K::List:
      switch (Access::flags(v)) {
        case kTuple:
        case kGroupTuple: return "tuple";
        case kDictKeys: return "dict_keys";
        case kDictValues: return "dict_values";
        case kDictItems: return "dict_items";
        case kRange: return "range";
        default: return "list";
      }
    case K::Map: return "dict";
    case K::Function: return "function";
    case K::Object: return Access::native(v).type_name();
  }
  return "object";
}

std::string object_type_repr(const Value& v) {
  // Gives texts such as "'dict object' has no attribute 'x'"; for None it gives just "None".
  if (v.kind() == K::None) return "None";
  return type_name(v) + " object";
}

std::string undefined_message(const Value& v) {
  // When no message was attached, the text falls back to the one for None.
  if (const UndefObj* u = Access::undef(v)) return u->message;
  return "None is undefined";
}

void fail_undefined(const Value& v) { fail(undefined_message(v)); }

namespace {

void append_int(std::string& out, std::int64_t i) {
  // 24 bytes hold any int64: at most 19 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

bool repr_printable(char32_t c) {
  // Control characters, C1 controls, and the listed space and format characters print as escapes.
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF)
    return false;
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  out += q;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == static_cast<unsigned char>(q) || b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = utf8_next(s, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (!repr_printable(c)) {
      char buf[16];
      if (c < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += q;
}

// Containers being printed, innermost last: a list that holds itself
// prints as [...], as the reference does, and very deep nesting fails
// instead of exhausting the stack.
thread_local std::vector<const void*> printing;

struct PrintGuard {
  bool cycle = false;
  // Matches by container address. A repeat is marked as a cycle and not pushed. The depth check
  // happens before pushing. Guards must end in reverse order, which holds because they live on the
  // stack.
  explicit PrintGuard(const void* p) {
    for (const void* q : printing)
      if (q == p) cycle = true;
    if (!cycle) {
      if (printing.size() > kMaxDepth) fail("maximum recursion depth exceeded while getting the repr of an object");
      printing.push_back(p);
    }
  }
  ~PrintGuard() {
    if (!cycle) printing.pop_back();
  }
};

void append_seq(std::string& out, const Value& v) {
  PrintGuard guard(Access::ptr(v));
  // A container already being printed prints as a placeholder, so [x] where x holds itself prints
  // "[[...]]".
  if (guard.cycle) {
    out += is_tuple(v) ? "(...)" : "[...]";
    return;
  }
  const auto& xs = items(v);
  std::uint8_t seq = Access::flags(v);
  // Ranges print from their stored bounds, not from their items. The step appears only when it is
  // not 1, as in "range(0, 10, 2)". A stored big_range text is used as it is.
  if (seq == kRange) {
    const ListObj& obj = *static_cast<const ListObj*>(Access::ptr(v));
    if (!obj.big_range.empty()) {
      out += obj.big_range;
      return;
    }
    const auto& r = obj.range;
    out += "range(" + std::to_string(r[0]) + ", " + std::to_string(r[1]);
    if (r[2] != 1) out += ", " + std::to_string(r[2]);
    out += ')';
    return;
  }
  const char* open = "[";
  const char* close = "]";
  switch (seq) {
    case kTuple:
    case kGroupTuple: open = "("; close = ")"; break;
    case kDictKeys: open = "dict_keys(["; close = "])"; break;
    case kDictValues: open = "dict_values(["; close = "])"; break;
    case kDictItems: open = "dict_items(["; close = "])"; break;
    default: break;
  }
  out += open;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    append_repr(out, xs[i]);
    // Shared (not cyclic) nesting can print exponentially long.
    check_size(static_cast<double>(out.size()), kMaxText);
  }
  // A single-element tuple needs the trailing comma, "(1,)", to read as a tuple.
  if ((seq == kTuple || seq == kGroupTuple) && xs.size() == 1) out += ',';
  out += close;
}

}  // namespace

// Follows str() rules: Undefined prints nothing, text is added raw without quotes, sequences print
// their elements in repr form, and maps print as repr.
void append_str(std::string& out, const Value& v) {
  switch (v.kind()) {
    case K::Undefined: return;
    case K::None: out += "None"; return;
    case K::Bool: out += Access::b(v) ? "True" : "False"; return;
    case K::Int:
      if (is_big(v)) out += int_text(v);
      else append_int(out, Access::i(v));
      return;
    case K::Float: out += float_repr(Access::f(v)); return;
    case K::String:
      // Everything printed (output, `~`, joined text) grows through here.
      check_size(static_cast<double>(out.size()) + static_cast<double>(sv(v).size()), kMaxText);
      out += sv(v);
      return;
    case K::List: append_seq(out, v); return;
    case K::Map: append_repr(out, v); return;
    case K::Function: {
      const std::string& n = Access::func(v).name;
      out += "<function " + (n.empty() ? std::string("<anonymous>") : n) + ">";
      return;
    }
    case K::Object: out += Access::native(v).repr(); return;
  }
}

// Text is quoted here, and safe text is wrapped as Markup('...'). Maps print as {key: value}.
// Every other kind prints as it does in append_str.
void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case K::Undefined: out += "Undefined"; return;
    case K::String:
      if (is_safe(v)) {
        out += "Markup(";
        append_quoted(out, sv(v));
        out += ')';
      } else {
        append_quoted(out, sv(v));
      }
      return;
    case K::Map: {
      PrintGuard guard(Access::ptr(v));
      if (guard.cycle) {
        out += "{...}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, val] : Access::map(v).entries) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, k);
        out += ": ";
        append_repr(out, val);
        check_size(static_cast<double>(out.size()), kMaxText);
      }
      out += '}';
      return;
    }
    default: append_str(out, v);
  }
}

std::string to_str(const Value& v) {
  // Text is returned directly, which skips the size check in append_str.
  if (v.kind() == K::String) return sv(v);
  std::string out;
  append_str(out, v);
  return out;
}

// ---- Comparison ----

namespace {

// Integers beyond 64 bits against other numbers, exactly: <0, 0, >0, or 2
// when unordered (NaN).
int big_compare(const Value& a, const Value& b) {
  // A NaN on the float side is unordered. When `a` is the float, the comparison is done from b's
  // side and its sign flipped. Example: a = 1.5 and b = 2**70 gives c > 0 from b's side, so the
  // result is -c < 0, meaning a < b.
  if (a.kind() == K::Float || b.kind() == K::Float) {
    bool flip = a.kind() == K::Float;
    double d = Access::f(flip ? a : b);
    if (std::isnan(d)) return 2;
    int c = to_big(flip ? b : a).compare(d);
    return flip ? -c : c;
  }
  return to_big(a).compare(to_big(b));
}

bool num_eq(const Value& a, const Value& b) {
  if (is_big(a) || is_big(b)) return big_compare(a, b) == 0;
  // Integer pairs, including bools, compare exactly in 64 bits; only a pair with a float goes
  // through doubles.
  if (a.kind() != K::Float && b.kind() != K::Float) return a.as_int() == b.as_int();
  return a.as_float() == b.as_float();
}

bool seq_family_equal(const Value& a, const Value& b) {
  std::uint8_t fa = seq_type(a), fb = seq_type(b);
  // Lists and tuples never compare equal to each other; key views compare
  // as sets, which the engine does not model beyond same-order equality.
  auto family = [](std::uint8_t f) { return f == kPlainList ? 0 : f; };
  return family(fa) == family(fb);
}

}  // namespace

namespace {
thread_local std::size_t compare_depth = 0;
struct CompareDepth {
  // The count is undone before failing because a constructor that throws never gets its destructor
  // run.
  CompareDepth() {
    if (++compare_depth > kMaxDepth) {
      --compare_depth;
      fail("maximum recursion depth exceeded in comparison");
    }
  }
  ~CompareDepth() { --compare_depth; }
};
}  // namespace

// Numbers of any kind compare by value first, so True == 1 == 1.0. The same container with the
// same flag is equal without recursing, which also ends comparisons of a self-holding list with
// itself. Maps compare by key lookup, so entry order does not matter. Functions and objects are
// equal only when they are the same object.
bool py_eq(const Value& a, const Value& b) {
  K ka = a.kind(), kb = b.kind();
  if (is_num(a) && is_num(b)) return num_eq(a, b);
  if (ka != kb) return false;
  if ((ka == K::List || ka == K::Map) && Access::ptr(a) == Access::ptr(b) && Access::flags(a) == Access::flags(b))
    return true;
  CompareDepth depth;
  switch (ka) {
    case K::Undefined:
    case K::None: return true;
    case K::String: return sv(a) == sv(b);
    case K::List: {
      if (!seq_family_equal(a, b)) return false;
      const auto& xa = items(a);
      const auto& xb = items(b);
      if (xa.size() != xb.size()) return false;
      for (std::size_t i = 0; i < xa.size(); ++i)
        if (!py_eq(xa[i], xb[i])) return false;
      return true;
    }
    case K::Map: {
      const MapObj& ma = Access::map(a);
      const MapObj& mb = Access::map(b);
      if (ma.entries.size() != mb.entries.size()) return false;
      for (const auto& [k, v] : ma.entries) {
        const Value* other = mb.find(k);
        if (!other || !py_eq(v, *other)) return false;
      }
      return true;
    }
    default: return Access::ptr(a) == Access::ptr(b);
  }
}

// Undefined operands fail. Text compares bytewise, which matches code-point order for UTF-8.
// Sequences of one type with a flag at most kTuple compare element by element: the first unequal
// pair decides, and if one is a prefix of the other the shorter is smaller, so [1, 2] < [1, 2, 0].
// A NaN result of 2 makes every ordered test false.
int py_compare(const Value& a, const Value& b, const char* op) {
  // Returns <0, 0 or >0; unordered floats are reported as 2 (all false).
  if (a.kind() == K::Undefined) fail_undefined(a);
  if (b.kind() == K::Undefined) fail_undefined(b);
  if (is_num(a) && is_num(b)) {
    if (is_big(a) || is_big(b)) return big_compare(a, b);
    if (a.kind() != K::Float && b.kind() != K::Float) {
      std::int64_t x = a.as_int(), y = b.as_int();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = a.as_float(), y = b.as_float();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.kind() == K::String && b.kind() == K::String) {
    int c = sv(a).compare(sv(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.kind() == K::List && b.kind() == K::List && seq_type(a) == seq_type(b) && seq_type(a) <= kTuple) {
    CompareDepth depth;
    const auto& xa = items(a);
    const auto& xb = items(b);
    std::size_t n = std::min(xa.size(), xb.size());
    for (std::size_t i = 0; i < n; ++i)
      if (!py_eq(xa[i], xb[i])) return py_compare(xa[i], xb[i], op);
    return xa.size() < xb.size() ? -1 : (xa.size() > xb.size() ? 1 : 0);
  }
  fail(std::string("'") + op + "' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) +
       "'");
}

// Compares against -1 exactly, so an unordered result of 2 reads as false.
bool py_lt(const Value& a, const Value& b) { return py_compare(a, b, "<") == -1; }

// Models identity. Small integers from -5 to 256 count as the same object, as in the reference
// interpreter. Floats never do. Big integers and containers are the same only when they are the
// same object.
bool py_same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Undefined: return Access::ptr(a) == Access::ptr(b);
    case K::None: return true;
    case K::Bool: return Access::b(a) == Access::b(b);
    case K::Int:
      if (is_big(a) || is_big(b)) return Access::ptr(a) == Access::ptr(b);
      return Access::i(a) == Access::i(b) && Access::i(a) >= -5 && Access::i(a) <= 256;
    case K::Float: return false;
    default: return Access::ptr(a) == Access::ptr(b);
  }
}

// Text searches for a substring, lists test with py_eq, and maps test for a key. Undefined
// contains nothing.
bool py_in(const Value& needle, const Value& hay) {
  switch (hay.kind()) {
    case K::String:
      if (needle.kind() != K::String)
        fail("'in <string>' requires string as left operand, not " + type_name(needle));
      return sv(hay).find(sv(needle)) != std::string::npos;
    case K::List:
      for (const Value& x : items(hay))
        if (py_eq(x, needle)) return true;
      return false;
    case K::Map:
      // A plain list needle is hashed first so that it fails as unhashable instead of simply not
      // being found.
      if (needle.kind() == K::List && !is_tuple(needle)) hash_key(needle);
      return Access::map(hay).find(needle) != nullptr;
    case K::Undefined: return false;
    default: fail("argument of type '" + type_name(hay) + "' is not iterable");
  }
}

// ---- Arithmetic ----

double to_double(const Value& v) { return v.as_float(); }

namespace {

[[noreturn]] void fail_operands(const char* op, const Value& a, const Value& b) {
  fail(std::string("unsupported operand type(s) for ") + op + ": '" + type_name(a) + "' and '" + type_name(b) + "'");
}

void check_undefined(const Value& a, const Value& b) {
  if (a.kind() == K::Undefined) fail_undefined(a);
  if (b.kind() == K::Undefined) fail_undefined(b);
}

void check_bits(double bits) {
  // Called before a big result is computed, with an estimate of its size in bits, so an oversized
  // result fails before any memory is spent on it.
  if (bits > static_cast<double>(kMaxIntBits)) fail("result too large: more than " + std::to_string(kMaxIntBits) + " bits");
}

// Integers that overflow 64 bits, or are larger already, go on in any size.
Value big_add(const Value& a, const Value& b) {
  BigInt x = to_big(a), y = to_big(b);
  check_bits(static_cast<double>(std::max(x.bits(), y.bits())) + 1);
  return int_value(x + y);
}

Value big_sub(const Value& a, const Value& b) {
  BigInt x = to_big(a), y = to_big(b);
  check_bits(static_cast<double>(std::max(x.bits(), y.bits())) + 1);
  return int_value(x - y);
}

Value big_mul(const Value& a, const Value& b) {
  BigInt x = to_big(a), y = to_big(b);
  // A zero factor returns at once. Otherwise the product has at least the sum of the bit counts
  // minus one bits, and that is the figure checked.
  if (x.sign() == 0 || y.sign() == 0) return Value(std::int64_t{0});
  check_bits(static_cast<double>(x.bits() + y.bits()) - 1);
  return int_value(x * y);
}

// The reference divides integers exactly and rounds once; doubles hold
// integers exactly only up to 2^53.
Value int_true_divide(const Value& a, const Value& b) {
  // Within ±2^53 both operands convert to double exactly, so a single division rounds only once.
  // Larger operands go through BigInt::true_divide, which fails when the quotient exceeds the
  // double range.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (!is_big(a) && !is_big(b)) {
    std::int64_t x = a.as_int(), y = b.as_int();
    if (x >= -kExact && x <= kExact && y >= -kExact && y <= kExact)
      return Value(static_cast<double>(x) / static_cast<double>(y));
  }
  double r;
  if (!BigInt::true_divide(to_big(a), to_big(b), r)) fail("integer division result too large for a float");
  return Value(r);
}

// The exponent is non-negative, since py_pow checks its sign. A base of 0 or 1 answers directly (0
// ** 0 is 1), and -1 alternates with the exponent's parity. For any other base, a big exponent
// fails outright. Otherwise the estimate is e times log2 of the base's magnitude: 3 ** 1000 needs
// about 1585 bits. A base too large for a double counts as infinite and fails.
Value big_pow(const Value& a, const Value& b) {
  BigInt base = to_big(a);
  if (base.sign() == 0 || base.compare(BigInt(1)) == 0) return Value(base.sign() == 0 && to_big(b).sign() == 0 ? 1 : base.to_int64());
  if (base.compare(BigInt(-1)) == 0) return Value(BigInt::mod(to_big(b), BigInt(2)).sign() == 0 ? 1 : -1);
  if (is_big(b)) check_bits(INFINITY);
  std::int64_t e = b.as_int();
  double mag;
  if (!base.abs().to_double(mag)) mag = INFINITY;
  check_bits(static_cast<double>(e) * std::log2(mag));
  return int_value(BigInt::pow(base, static_cast<unsigned long>(e)));
}

// A count of zero or less gives an empty result; counts beyond 64 bits fail through small_int. The
// product is checked before allocating: "ab" * 3 checks 6 and gives "ababab". Safe text stays
// safe, tuples stay tuples, and other lists become plain lists.
Value repeat_seq(const Value& seq, const Value& count) {
  std::int64_t n = small_int(count, "cannot fit 'int' into an index-sized integer");
  if (seq.kind() == K::String) {
    std::string out;
    if (n > 0) {
      check_size(static_cast<double>(sv(seq).size()) * static_cast<double>(n), kMaxText);
      out.reserve(sv(seq).size() * static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) out += sv(seq);
    }
    return is_safe(seq) ? Access::make_safe(std::move(out)) : Value(std::move(out));
  }
  std::vector<Value> out;
  if (n > 0) {
    check_size(static_cast<double>(items(seq).size()) * static_cast<double>(n), kMaxItems);
    for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), items(seq).begin(), items(seq).end());
  }
  return Access::make_list(std::move(out), is_tuple(seq) ? kTuple : kPlainList);
}

// The result takes the divisor's sign, as in the reference: fmod(-1, 3) is -1, and adding 3 gives
// 2. A zero result gets the divisor's sign, so 3 % -3 is -0.0.
double py_fmod(double x, double y) {
  double mod = std::fmod(x, y);
  if (mod != 0.0) {
    if ((y < 0) != (mod < 0)) mod += y;
  } else {
    mod = std::copysign(0.0, y);
  }
  return mod;
}

// The quotient is derived from the exact fmod remainder, then corrected toward negative infinity
// and rounded back to an integer if rounding left it slightly off. Example: -7.0 // 2.0 gives mod
// -1 and div -3; the signs differ, so div becomes -4. A zero quotient takes the sign of x / y.
double py_floordiv_f(double x, double y) {
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0.0 && ((y < 0) != (mod < 0))) div -= 1.0;
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, x / y);
  }
  return floordiv;
}

}  // namespace

// Integer sums, including bools (True + True is 2), stay in 64 bits and switch to BigInt only on
// overflow. If either text operand is safe, the other is escaped and the result is safe:
// Markup("<b>") + "<" gives "<b>&lt;". Lists concatenate only with the same sequence type and keep
// it.
Value py_add(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      std::int64_t r;
      if (is_big(a) || is_big(b) || __builtin_add_overflow(a.as_int(), b.as_int(), &r)) return big_add(a, b);
      return Value(r);
    }
    return Value(a.as_float() + b.as_float());
  }
  if (a.kind() == K::String) {
    // Safe text plus a non-text operand reports an operand-type error, not the concatenation
    // message.
    if (b.kind() != K::String && is_safe(a)) fail_operands("+", a, b);
    if (b.kind() != K::String) fail("can only concatenate str (not \"" + type_name(b) + "\") to str");
    if (is_safe(a) || is_safe(b)) {
      std::string l = is_safe(a) ? sv(a) : html_escape(sv(a));
      std::string r = is_safe(b) ? sv(b) : html_escape(sv(b));
      return Access::make_safe(l + r);
    }
    std::string out;
    check_size(static_cast<double>(sv(a).size()) + static_cast<double>(sv(b).size()), kMaxText);
    out.reserve(sv(a).size() + sv(b).size());
    out += sv(a);
    out += sv(b);
    return Value(std::move(out));
  }
  if (a.kind() == K::List && seq_type(a) <= kTuple) {
    const char* tn = is_tuple(a) ? "tuple" : "list";
    if (b.kind() != K::List || seq_type(b) != seq_type(a))
      fail(std::string("can only concatenate ") + tn + " (not \"" + type_name(b) + "\") to " + tn);
    check_size(static_cast<double>(items(a).size()) + static_cast<double>(items(b).size()), kMaxItems);
    std::vector<Value> out = items(a);
    out.insert(out.end(), items(b).begin(), items(b).end());
    return Access::make_list(std::move(out), seq_type(a));
  }
  fail_operands("+", a, b);
}

Value py_sub(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      std::int64_t r;
      if (is_big(a) || is_big(b) || __builtin_sub_overflow(a.as_int(), b.as_int(), &r)) return big_sub(a, b);
      return Value(r);
    }
    return Value(a.as_float() - b.as_float());
  }
  fail_operands("-", a, b);
}

// Sequence repetition works with the count on either side, so 3 * "ab" equals "ab" * 3. A
// non-integer count fails with the sequence message.
Value py_mul(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      std::int64_t r;
      if (is_big(a) || is_big(b) || __builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return big_mul(a, b);
      return Value(r);
    }
    return Value(a.as_float() * b.as_float());
  }
  auto is_seq = [](const Value& v) {
    return v.kind() == K::String || (v.kind() == K::List && seq_type(v) <= kTuple);
  };
  if (is_seq(a)) {
    if (is_intlike(b)) return repeat_seq(a, b);
    fail("can't multiply sequence by non-int of type '" + type_name(b) + "'");
  }
  if (is_seq(b)) {
    if (is_intlike(a)) return repeat_seq(b, a);
    fail("can't multiply sequence by non-int of type '" + type_name(a) + "'");
  }
  fail_operands("*", a, b);
}

// Integer division always gives a float (1 / 2 is 0.5). The zero test uses truthy, so False and
// big integers are checked correctly too.
Value py_div(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      if (!b.truthy()) fail("division by zero");
      return int_true_divide(a, b);
    }
    double y = b.as_float();
    if (y == 0.0) fail("float division by zero");
    return Value(a.as_float() / y);
  }
  fail_operands("/", a, b);
}

Value py_floordiv(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      if (!b.truthy()) fail("integer division or modulo by zero");
      if (is_big(a) || is_big(b)) return int_value(BigInt::floordiv(to_big(a), to_big(b)));
      std::int64_t x = a.as_int(), y = b.as_int();
      // INT64_MIN // -1 does not fit in 64 bits, so it goes through BigInt.
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return int_value(to_big(a).neg());
      std::int64_t q = x / y;
      // C++ truncates toward zero. When the remainder is nonzero and the signs differ, the
      // quotient steps down: -7 // 2 goes from -3 to -4.
      if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
      return Value(q);
    }
    double y = b.as_float();
    if (y == 0.0) fail("float floor division by zero");
    return Value(py_floordiv_f(a.as_float(), y));
  }
  fail_operands("//", a, b);
}

Value py_mod(const Value& a, const Value& b) {
  // Text formatting handles undefined arguments itself.
  if (a.kind() == K::String) return Value(printf_format(sv(a), b));
  check_undefined(a, b);
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      if (!b.truthy()) fail("integer modulo by zero");
      if (is_big(a) || is_big(b)) return int_value(BigInt::mod(to_big(a), to_big(b)));
      std::int64_t x = a.as_int(), y = b.as_int();
      // Any value modulo -1 is 0; answering directly also avoids computing INT64_MIN % -1 in C++.
      if (y == -1) return Value(std::int64_t{0});
      std::int64_t m = x % y;
      // Moves the remainder to the divisor's sign: -7 % 3 goes from -1 to 2.
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      return Value(m);
    }
    double y = b.as_float();
    if (y == 0.0) fail("float modulo");
    return Value(py_fmod(a.as_float(), y));
  }
  fail_operands("%", a, b);
}

// A negative integer exponent falls through to the float path, so 2 ** -1 is 0.5. Integers use
// square-and-multiply and restart in big_pow on the first overflow. Example, 3 ** 5: r becomes 3
// and base 9, then base 81, then r becomes 243.
Value py_pow(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b) && int_sign(b) >= 0) {
      if (is_big(a) || is_big(b)) return big_pow(a, b);
      std::int64_t base = a.as_int(), e = b.as_int(), r = 1;
      bool o = false;
      while (e > 0 && !o) {
        if (e & 1) o = __builtin_mul_overflow(r, base, &r);
        e >>= 1;
        if (e > 0 && !o) o = __builtin_mul_overflow(base, base, &base);
      }
      if (o) return big_pow(a, b);
      return Value(r);
    }
    double x = a.as_float(), y = b.as_float();
    // These two cases fail, since the engine has no complex numbers and no infinite result for
    // them.
    if (x == 0.0 && y < 0) fail("0.0 cannot be raised to a negative power");
    if (x < 0 && y != std::floor(y)) fail("complex numbers are not supported: negative number to a fractional power");
    return Value(std::pow(x, y));
  }
  fail_operands("** or pow()", a, b);
}

Value py_neg(const Value& a) {
  if (a.kind() == K::Undefined) fail_undefined(a);
  if (is_intlike(a)) {
    // Negating INT64_MIN overflows 64 bits, so that case goes through BigInt. -True gives -1.
    if (is_big(a) || a.as_int() == std::numeric_limits<std::int64_t>::min()) return int_value(to_big(a).neg());
    return Value(-a.as_int());
  }
  if (a.kind() == K::Float) return Value(-Access::f(a));
  fail("bad operand type for unary -: '" + type_name(a) + "'");
}

Value py_pos(const Value& a) {
  if (a.kind() == K::Undefined) fail_undefined(a);
  if (is_big(a)) return a;
  // Bools become plain integers, so +True is 1.
  if (is_intlike(a)) return Value(a.as_int());
  if (a.kind() == K::Float) return a;
  fail("bad operand type for unary +: '" + type_name(a) + "'");
}

// ---- Iteration and access ----

void to_items(const Value& v, std::vector<Value>& out) {
  // Iterating a map yields its keys in insertion order. Text splits into one-character strings by
  // code point. Undefined yields nothing.
  switch (v.kind()) {
    case K::List: out = items(v); return;
    case K::Map:
      out.clear();
      out.reserve(Access::map(v).entries.size());
      for (const auto& e : Access::map(v).entries) out.push_back(e.first);
      return;
    case K::String: {
      out.clear();
      const std::string& s = sv(v);
      for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        utf8_next(s, i);
        out.emplace_back(std::string(s.substr(start, i - start)));
      }
      return;
    }
    case K::Undefined: out.clear(); return;
    default: fail("'" + type_name(v) + "' object is not iterable");
  }
}

std::int64_t py_len(const Value& v) {
  switch (v.kind()) {
    case K::String: return static_cast<std::int64_t>(u8_len(sv(v)));
    case K::List:
      if (ItemSource* src = Access::pending_source(v)) return static_cast<std::int64_t>(src->size());
      return static_cast<std::int64_t>(items(v).size());
    case K::Map: return static_cast<std::int64_t>(Access::map(v).entries.size());
    // Undefined has length 0, matching its empty iteration in to_items.
    case K::Undefined: return 0;
    default: fail("object of type '" + type_name(v) + "' has no len()");
  }
}

bool is_callable(const Value& v) {
  if (v.kind() == K::Function) return true;
  if (v.kind() == K::Object) return Access::native(v).callable();
  return false;
}

// Template errors propagate unchanged. Any other std::exception from a built-in, such as a
// logic_error thrown by as_int, is turned into an EvalError carrying its message. Objects handle
// their own calls.
Value call_value(const Value& fn, const CallArgs& args) {
  switch (fn.kind()) {
    case K::Function: {
      try {
        return Access::func(fn).fn(args);
      } catch (const EvalError&) {
        throw;
      } catch (const TemplateError&) {
        throw;
      } catch (const std::exception& e) {
        // A built-in's failure is the template's error, with its place.
        fail(e.what());
      }
    }
    case K::Object: return Access::native(fn).call(args);
    case K::Undefined: fail_undefined(fn);
    default: fail("'" + type_name(fn) + "' object is not callable");
  }
}

namespace {

// Returns an Undefined value carrying the message instead of failing at once, so a missing
// attribute fails only when it is used.
Value missing_attr(const Value& obj, std::string_view name) {
  std::string msg = "'" + object_type_repr(obj) + "' has no attribute ";
  append_quoted(msg, name);
  return Access::make_undefined(std::move(msg));
}

// Text keys reuse the attribute message. Other keys read like "dict object has no element 3".
Value missing_item(const Value& obj, const Value& key) {
  if (key.kind() == K::String) return missing_attr(obj, sv(key));
  std::string msg = object_type_repr(obj) + " has no element ";
  append_repr(msg, key);
  return Access::make_undefined(std::move(msg));
}

// Normalises a sequence index; false when out of range.
bool seq_index(std::int64_t idx, std::size_t size, std::size_t& out) {
  // Negative indexes count from the end: -1 in a size-3 sequence is 2, while -4 is out of range.
  std::int64_t n = static_cast<std::int64_t>(size);
  if (idx < 0) idx += n;
  if (idx < 0 || idx >= n) return false;
  out = static_cast<std::size_t>(idx);
  return true;
}

}  // namespace

// Methods of built-in types are implemented with the filters.
bool has_method(const Value& obj, std::string_view name);
Value bound_method(const Value& obj, std::string_view name);
Value group_tuple_attr(const Value& obj, std::string_view name, bool& found);

// On maps, method names take precedence over keys, so m.items is the method even when an "items"
// key exists. On numbers, real and numerator return the value itself (bools as plain ints), imag
// is 0, and denominator is 1.
Value getattr(const Value& obj, std::string_view name) {
  switch (obj.kind()) {
    case K::Undefined: fail_undefined(obj);
    case K::Map: {
      if (has_method(obj, name)) return bound_method(obj, name);
      if (const Value* v = Access::map(obj).find(name)) return *v;
      return missing_attr(obj, name);
    }
    case K::Object: {
      Value out;
      if (Access::native(obj).getattr(name, out)) return out;
      return missing_attr(obj, name);
    }
    case K::String:
    case K::List: {
      if (has_method(obj, name)) return bound_method(obj, name);
      bool found;
      Value g = group_tuple_attr(obj, name, found);
      if (found) return g;
      return missing_attr(obj, name);
    }
    case K::Int:
    case K::Bool:
      if (name == "real" || name == "numerator") return is_big(obj) ? obj : Value(obj.as_int());
      if (name == "imag") return Value(std::int64_t{0});
      if (name == "denominator") return Value(std::int64_t{1});
      return missing_attr(obj, name);
    case K::Float:
      if (name == "real") return obj;
      if (name == "imag") return Value(0.0);
      return missing_attr(obj, name);
    default: return missing_attr(obj, name);
  }
}

// On maps, an unhashable key simply finds nothing instead of failing. Out-of-range or big indexes
// fall through to the missing-item value. A text key that finds no entry falls back to a method of
// that name, so d["items"] can yield the bound method.
Value getitem(const Value& obj, const Value& key) {
  switch (obj.kind()) {
    case K::Undefined: fail_undefined(obj);
    case K::Map: {
      bool hashable = true;
      if ((key.kind() == K::List && !is_tuple(key)) || key.kind() == K::Map) hashable = false;
      if (hashable)
        if (const Value* v = Access::map(obj).find(key)) return *v;
      break;
    }
    case K::List:
      if (is_intlike(key) && !is_big(key)) {
        std::size_t i;
        if (seq_index(key.as_int(), items(obj).size(), i)) return items(obj)[i];
      }
      break;
    case K::String:
      if (is_intlike(key) && !is_big(key)) {
        const std::string& s = sv(obj);
        std::int64_t idx = key.as_int();
        std::int64_t n = static_cast<std::int64_t>(u8_len(s));
        if (idx < 0) idx += n;
        if (idx >= 0 && idx < n) {
          std::size_t pos = 0;
          // Text indexing walks the code points from the start, so it takes time proportional to
          // the index.
          for (std::int64_t c = 0; c < idx; ++c) utf8_next(s, pos);
          std::size_t start = pos;
          utf8_next(s, pos);
          return Value(s.substr(start, pos - start));
        }
      }
      break;
    case K::Object:
      if (key.kind() == K::String) {
        Value out;
        if (Access::native(obj).getattr(sv(key), out)) return out;
      }
      return missing_item(obj, key);
    default: break;
  }
  if (key.kind() == K::String && obj.kind() != K::Object) {
    if (has_method(obj, sv(key))) return bound_method(obj, sv(key));
  }
  return missing_item(obj, key);
}

// Follows reference slice rules. Absent bounds depend on the step's direction, and out-of-range
// bounds are clamped. Example: "hello"[::-2] gives lo 4 and hi -1, so it picks 4, 2 and 0, which
// spells "olh". With 5 items, [1:-1] picks 1 through 3. A tuple gives a tuple, and every other
// sequence gives a plain list.
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step) {
  if (obj.kind() == K::Undefined) fail_undefined(obj);
  auto bound = [](const Value& v, std::int64_t& out) {
    if (v.kind() == K::None || v.kind() == K::Undefined) return false;
    if (!is_intlike(v)) fail("slice indices must be integers or None or have an __index__ method");
    // Beyond 64 bits a bound means "past either end", as in the reference.
    out = is_big(v) ? (big_of(v).sign() < 0 ? std::numeric_limits<std::int64_t>::min() + 1 : std::numeric_limits<std::int64_t>::max())
                    : v.as_int();
    return true;
  };
  std::int64_t st = 1;
  bound(step, st);
  if (st == 0) fail("slice step cannot be zero");
  bool is_text = obj.kind() == K::String;
  std::u32string text;
  std::size_t n;
  if (is_text) {
    text = to_u32(sv(obj));
    n = text.size();
  } else if (obj.kind() == K::List) {
    n = items(obj).size();
  } else {
    fail("'" + type_name(obj) + "' object is not subscriptable");
  }
  std::int64_t len = static_cast<std::int64_t>(n);
  std::int64_t lo, hi;
  // A negative bound counts from the end. If it is still negative, it becomes -1 for a backward
  // walk, so index 0 is included, or 0 for a forward one. A bound past the end becomes the last
  // index for a backward walk, or the length for a forward one.
  auto clamp = [&](std::int64_t v) {
    if (v < 0) {
      v += len;
      if (v < 0) v = st < 0 ? -1 : 0;
    } else if (v >= len) {
      v = st < 0 ? len - 1 : len;
    }
    return v;
  };
  if (!bound(start, lo))
    lo = st < 0 ? len - 1 : 0;
  else
    lo = clamp(lo);
  if (!bound(stop, hi))
    hi = st < 0 ? -1 : len;
  else
    hi = clamp(hi);
  std::vector<std::size_t> picks;
  // A huge step must end the walk, not wrap around past the bounds.
  if (st > 0)
    for (std::int64_t i = lo; i < hi;) {
      picks.push_back(static_cast<std::size_t>(i));
      if (__builtin_add_overflow(i, st, &i)) break;
    }
  else
    for (std::int64_t i = lo; i > hi;) {
      picks.push_back(static_cast<std::size_t>(i));
      if (__builtin_add_overflow(i, st, &i)) break;
    }
  if (is_text) {
    std::u32string out;
    for (std::size_t i : picks) out += text[i];
    return Value(to_utf8(out));
  }
  std::vector<Value> out;
  out.reserve(picks.size());
  for (std::size_t i : picks) out.push_back(items(obj)[i]);
  return Access::make_list(std::move(out), is_tuple(obj) ? kTuple : kPlainList);
}

}  // namespace detail
}  // namespace zandrel::tmpl
