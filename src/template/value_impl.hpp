// Internals of template values: the shared containers behind Value, and
// the operations of the template language on values (printing, truth,
// equality, ordering, arithmetic, attribute and item access).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "template/bigint.hpp"
#include "template/template_engine.hpp"

namespace zandrel::tmpl::detail {

// A failure while evaluating; the renderer adds the template name and line.
struct EvalError {
  std::string message;
  int line = 0;
};
[[noreturn]] void fail(std::string message);

// Limits that keep a runaway template from exhausting memory or the stack.
constexpr std::size_t kMaxText = 100'000'000;  // bytes of one text built by an operation
constexpr std::size_t kMaxItems = 10'000'000;  // items of one list built by an operation
constexpr std::size_t kMaxDepth = 500;         // nesting of values printed or compared
constexpr std::size_t kMaxIntBits = 10'000'000;  // size of one integer built by an operation
// Decimal digits of an integer converted from or to text: the reference
// language's default limit.
constexpr std::size_t kMaxIntDigits = 4300;
void check_size(double n, std::size_t limit);

// Flags of a text value.
constexpr std::uint8_t kSafe = 1;  // already escaped (the result of `escape`)
// Flags of an integer value: beyond 64 bits, held in a BigObj.
constexpr std::uint8_t kBig = 1;
// Flags of a list value: the sequence type it prints as.
enum SeqType : std::uint8_t {
  kPlainList = 0,
  kTuple = 1,
  kDictKeys = 2,
  kDictValues = 3,
  kDictItems = 4,
  kGroupTuple = 5,  // a groupby result: a tuple with `grouper` and `list`
  kRange = 6,       // a range(): its items, printed as range(start, stop[, step])
};

struct StrObj {
  std::string s;
};

// An integer that does not fit in 64 bits (never one that does).
struct BigObj {
  BigInt n;
};

// Containers release nested containers iteratively rather than
// recursively, so that freeing a very deeply nested value cannot overflow
// the stack.
struct ListObj {
  std::vector<Value> items;
  std::int64_t range[3] = {0, 0, 1};  // start, stop, step of a kRange list
  std::string big_range;              // the printed form of a kRange list whose bounds exceed 64 bits
  std::shared_ptr<ItemSource> source;  // a lazy list's items not yet read (see fill)
  bool streaming = false;              // a loop is taking items from `source`
  // Reads a lazy list's items into `items`, once.
  void fill();
  ~ListObj();
};

struct MapObj {
  static constexpr std::size_t kSmall = 12;  // larger maps use a hash index

  std::vector<std::pair<Value, Value>> entries;
  // Small maps: the hash of each key (low bits of text_hash / key hash),
  // scanned before comparing keys; kept inline so a lookup touches little
  // memory.
  std::array<std::uint32_t, kSmall> hashes{};
  // Larger maps: key encoding to entry.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

  const Value* find(std::string_view text_key) const;
  const Value* find(std::string_view text_key, std::size_t hash) const;  // hash = text_hash(text_key)
  const Value* find(const Value& key) const;
  std::size_t position(const Value& key) const;  // npos when absent
  void set(Value key, Value v);
  bool erase(const Value& key);
  void clear();
  ~MapObj();

private:
  void build_index();
  void rehash_small();
};

// Hash of a text key as MapObj stores it.
std::size_t text_hash(std::string_view text);

// Information carried by an undefined value, for its error message.
struct UndefObj {
  std::string message;
};

struct FuncObj {
  Function fn;
  std::string name;
};

// Objects implemented by the engine (loop contexts, namespaces, cyclers)
// or by callers (Value::object).
struct NativeObj {
  virtual ~NativeObj() = default;
  // Sets `out` and returns true when the attribute exists.
  virtual bool getattr(std::string_view name, Value& out) const = 0;
  virtual bool setattr(std::string_view, const Value&) { return false; }
  virtual std::string repr() const = 0;
  virtual std::string type_name() const { return "object"; }
  // Called as a function; default: not callable.
  virtual bool callable() const { return false; }
  virtual Value call(const CallArgs&) { fail("'" + type_name() + "' object is not callable"); }
};

// Raw access to a Value's parts for the engine.
struct Access {
  static std::uint8_t flags(const Value& v) { return v.flags_; }
  static void set_flags(Value& v, std::uint8_t f) { v.flags_ = f; }
  static const std::string& str(const Value& v) { return static_cast<const StrObj*>(v.p_.get())->s; }
  static ListObj& list(const Value& v) {
    auto* l = static_cast<ListObj*>(v.p_.get());
    if (l->source) l->fill();
    return *l;
  }
  // A lazy list's source while its items are unread, else nullptr.
  static ItemSource* pending_source(const Value& v) {
    return v.kind_ == Value::Kind::List ? static_cast<ListObj*>(v.p_.get())->source.get() : nullptr;
  }
  static MapObj& map(const Value& v) { return *static_cast<MapObj*>(v.p_.get()); }
  static FuncObj& func(const Value& v) { return *static_cast<FuncObj*>(v.p_.get()); }
  static NativeObj& native(const Value& v) { return *static_cast<NativeObj*>(v.p_.get()); }
  static const UndefObj* undef(const Value& v) { return static_cast<const UndefObj*>(v.p_.get()); }
  static const void* ptr(const Value& v) { return v.p_.get(); }
  static long use_count(const Value& v) { return v.p_.use_count(); }
  static std::int64_t i(const Value& v) { return v.u_.i; }
  static double f(const Value& v) { return v.u_.f; }
  static bool b(const Value& v) { return v.u_.b; }

  static Value make_list(std::vector<Value> items, std::uint8_t seq = kPlainList);
  static Value make_native(std::shared_ptr<NativeObj> obj);
  static Value make_undefined(std::string message);
  static Value make_safe(std::string s);
  static Value make_big(BigInt n);
};

using K = Value::Kind;

inline bool is_str(const Value& v) { return v.kind() == K::String; }
inline bool is_num(const Value& v) { return v.kind() == K::Int || v.kind() == K::Float || v.kind() == K::Bool; }
inline bool is_safe(const Value& v) { return v.kind() == K::String && (Access::flags(v) & kSafe); }
inline bool is_intlike(const Value& v) { return v.kind() == K::Int || v.kind() == K::Bool; }

// Integers of any size.
inline bool is_big(const Value& v) { return v.kind() == K::Int && Access::flags(v) == kBig; }
inline const BigInt& big_of(const Value& v) { return static_cast<const BigObj*>(Access::ptr(v))->n; }
BigInt to_big(const Value& v);  // an integer or boolean
inline int int_sign(const Value& v) {  // an integer or boolean
  if (is_big(v)) return big_of(v).sign();
  std::int64_t i = v.as_int();
  return (i > 0) - (i < 0);
}
// The integer as a value: 64 bits when it fits; fails beyond kMaxIntBits.
Value int_value(BigInt n);
// The same without the size limit, for integers handed in by callers.
Value int_value_any_size(BigInt n);
// An integer or boolean for an operation that takes 64 bits: a larger one
// fails with the reference's overflow text.
std::int64_t small_int(const Value& v, const char* overflow = "Python int too large to convert to C ssize_t");
// Decimal text of an integer; fails beyond kMaxIntDigits as the reference
// does while rendering (not for callers' Value::str() and repr()).
std::string int_text(const Value& v);
// While alive, int_text writes integers of any length.
struct AnyIntDigits {
  AnyIntDigits();
  ~AnyIntDigits();
  AnyIntDigits(const AnyIntDigits&) = delete;
  AnyIntDigits& operator=(const AnyIntDigits&) = delete;
  bool outer;
};
// A finite double, as the reference converts integers (failing when out of range).
double int_to_double(const Value& v);
// Parses digits in `base` (no sign prefix other than '-') into an integer
// value; false when they are not digits of that base.
bool parse_int_digits(std::string_view digits, int base, Value& out);
// The sequence type for operations: group tuples behave as tuples.
inline std::uint8_t seq_type(const Value& v) {
  return Access::flags(v) == kGroupTuple ? std::uint8_t{kTuple} : Access::flags(v);
}
inline bool is_tuple(const Value& v) {
  return v.kind() == K::List && (Access::flags(v) == kTuple || Access::flags(v) == kGroupTuple);
}
inline const std::string& sv(const Value& v) { return Access::str(v); }
inline std::vector<Value>& items(const Value& v) { return Access::list(v).items; }
inline Value tuple(std::vector<Value> items) { return Access::make_list(std::move(items), kTuple); }

// Printing.
void append_str(std::string& out, const Value& v);  // as `{{ v }}` prints it
void append_repr(std::string& out, const Value& v);
std::string to_str(const Value& v);
std::string type_name(const Value& v);            // "int", "str", "dict", ...
std::string object_type_repr(const Value& v);     // "dict object", "None"
std::string undefined_message(const Value& v);    // "'x' is undefined"
[[noreturn]] void fail_undefined(const Value& v);

// Comparison.
bool py_eq(const Value& a, const Value& b);
bool py_lt(const Value& a, const Value& b);  // fails on unordered types
int py_compare(const Value& a, const Value& b, const char* op);
bool py_same(const Value& a, const Value& b);
bool py_in(const Value& needle, const Value& hay);
// Key encoding for hashing (`1`, `1.0` and `True` share a key); fails on
// unhashable values.
std::string hash_key(const Value& v);

// Arithmetic.
Value py_add(const Value& a, const Value& b);
Value py_sub(const Value& a, const Value& b);
Value py_mul(const Value& a, const Value& b);
Value py_div(const Value& a, const Value& b);
Value py_floordiv(const Value& a, const Value& b);
Value py_mod(const Value& a, const Value& b);
Value py_pow(const Value& a, const Value& b);
Value py_neg(const Value& a);
Value py_pos(const Value& a);
double to_double(const Value& v);  // numbers only

// Iteration: the items a `for` loop visits (map keys, text characters).
// Undefined gives nothing; other values fail as not iterable.
void to_items(const Value& v, std::vector<Value>& out);
std::int64_t py_len(const Value& v);

// Access: `obj.name` (attribute first, then item) and `obj[key]` (item
// first, then attribute). Missing entries give an undefined value.
Value getattr(const Value& obj, std::string_view name);
Value getitem(const Value& obj, const Value& key);
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step);
bool is_callable(const Value& v);
Value call_value(const Value& fn, const CallArgs& args);

// Text helpers (UTF-8).
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
bool py_isspace(char32_t c);
std::string py_lower(std::string_view s);
std::string py_upper(std::string_view s);
char32_t cp_lower(char32_t c);
char32_t cp_upper(char32_t c);
// Appends the full case mapping of `c` (\u00df upper-cases to "SS").
enum class CaseKind { Lower, Upper, Title };
void append_case(std::string& out, char32_t c, CaseKind kind);
bool cp_isalpha(char32_t c);
std::string py_strip(std::string_view s, const Value* chars, bool left, bool right);
std::string html_escape(std::string_view s);
std::size_t u8_len(std::string_view s);
std::vector<std::string> py_splitlines(std::string_view s, bool keepends);

// snprintf into a string of the size it needs.
std::string cformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Python number formatting: `%`-style and str.format mini-language.
std::string printf_format(const std::string& fmt, const Value& args);
std::string str_format(const std::string& fmt, const CallArgs& args);

}  // namespace zandrel::tmpl::detail
