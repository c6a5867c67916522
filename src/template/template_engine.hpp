// The `{{ }}` template engine: renders manifest templates and project
// templates written in the Jinja2 template language, with that language's
// default settings (no autoescaping, trim_blocks and lstrip_blocks off, one
// trailing newline of the template dropped, undefined names print as empty
// text).
//
// Usage:
//   tmpl::Value vars = tmpl::Value::map();
//   vars.set("name", "core");
//   vars.set("replicas", 3);
//   std::string text = tmpl::render_template(source, vars, "core.yaml.j2");
//
// Errors in a template (syntax, unknown filter or test, a failing operation
// while rendering) throw TemplateError, whose what() reads
// "{name}:{line}: {message}".
//
// A parsed Template may render on several threads at once. Values are
// shared, not copied, between a caller and the templates it renders (as
// references are in the template language: `items.append(x)` changes the
// caller's list), so a value must not be changed by one thread while
// another renders with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zandrel::tmpl {

class Value;

// Arguments of a call from a template: `f(1, 2, key=3)`.
struct CallArgs {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;

  // The keyword argument `name`, or nullptr when it was not given.
  const Value* kwarg(std::string_view name) const;
};

// A function handed to templates as a variable. Throwing std::exception
// from it fails the rendering with the exception's text and the line of the
// call.
using Function = std::function<Value(const CallArgs&)>;

namespace detail {
struct Access;
}

// The items of a list made on demand (see Value::lazy_list), for lists too
// long to hold as values all at once.
class ItemSource {
public:
  virtual ~ItemSource() = default;
  // Number of items.
  virtual std::size_t size() = 0;
  // Starts again at the first item.
  virtual void restart() = 0;
  // The next item into `out`; false after the last.
  virtual bool next(Value& out) = 0;
};

// A template value with the types of the template language: undefined,
// none, booleans, integers, floats, text, lists (and tuples), maps (in
// insertion order), functions and opaque objects. Copies share containers,
// as references do in the template language.
class Value {
public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, String, List, Map, Function, Object };

  Value() noexcept = default;  // undefined
  Value(std::nullptr_t) noexcept : kind_(Kind::None) {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) noexcept : kind_(Kind::Int) {
    u_.i = static_cast<std::int64_t>(i);
  }
  Value(double d) noexcept : kind_(Kind::Float) { u_.f = d; }
  Value(const char* s);
  Value(std::string_view s);
  Value(const std::string& s);
  Value(std::string&& s);
  // JSON objects become maps (in member order), arrays lists, and so on.
  explicit Value(const nlohmann::ordered_json& j);

  static Value none() { return Value(nullptr); }
  static Value list(std::vector<Value> items = {});
  static Value map();
  static Value function(Function fn, std::string name = {});
  // An object whose attributes are the entries of `attributes` (a map) and
  // whose printed form is `text`: for example a date with `year` and a
  // `strftime` function.
  static Value object(Value attributes, std::string text);
  // A list whose items come from `source`: a `for` loop takes them one at a
  // time (reading the source again from its start), so only the current
  // item is held; any other use reads them all into the list first.
  static Value lazy_list(std::shared_ptr<ItemSource> source);

  Kind kind() const noexcept { return kind_; }
  bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
  bool is_none() const noexcept { return kind_ == Kind::None; }

  // Accessors; each throws std::logic_error on a value of another kind.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;  // integers and booleans convert
  const std::string& as_string() const;
  const std::vector<Value>& as_list() const;

  // Lists: appends an item.
  void push_back(Value v);
  // Maps: sets `key`, keeping the position of an existing key.
  void set(std::string_view key, Value v);
  // Maps: the value of a text key, or nullptr.
  const Value* find(std::string_view key) const;
  // Maps: the keys and values in insertion order.
  std::vector<std::pair<Value, Value>> entries() const;
  // Number of items of a list, map or text (in code points).
  std::size_t size() const;

  // The text the template language prints for this value: `True`, `None`,
  // `1.0`, `['a', 'b']`, `{'k': 1}`; undefined prints as empty text.
  std::string str() const;
  // Its literal form: text in quotes, otherwise as str().
  std::string repr() const;
  // Truth as `{% if value %}` sees it.
  bool truthy() const;

  // Equality of the template language (`1 == 1.0`, maps regardless of order).
  friend bool operator==(const Value& a, const Value& b);

private:
  friend struct detail::Access;
  Kind kind_ = Kind::Undefined;
  // Text: marked safe (escaped); lists: which sequence type it shows as.
  std::uint8_t flags_ = 0;
  union {
    bool b;
    std::int64_t i;
    double f;
  } u_{};
  std::shared_ptr<void> p_;
};

class TemplateError : public std::runtime_error {
public:
  TemplateError(std::string name, int line, std::string message);
  const std::string& template_name() const noexcept { return name_; }
  int line() const noexcept { return line_; }
  const std::string& message() const noexcept { return message_; }

private:
  std::string name_;
  int line_;
  std::string message_;
};

namespace detail {
struct Program;
}

// A parsed template, rendered any number of times.
class Template {
public:
  // Parses `source`; throws TemplateError on a syntax error.
  Template(std::string_view source, std::string name);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  // Renders with `variables` (a map; anything else counts as no variables).
  std::string render(const Value& variables) const;
  // The same, handing the text to `sink` in pieces as it is made (the
  // pieces joined are what render() returns); a `for` loop over a lazy list
  // passes on its text after each item.
  void render_to(const Value& variables, const std::function<void(std::string_view)>& sink) const;
  const std::string& name() const;

private:
  std::unique_ptr<detail::Program> program_;
};

// Parses and renders in one step.
std::string render_template(std::string_view source, const Value& variables, const std::string& name);

}  // namespace zandrel::tmpl
