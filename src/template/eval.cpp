// Rendering: evaluation of the parsed template against its variables.
//
// Scopes follow the template language: `{% set %}` at the top level sets a
// template variable; loops, macros, `{% with %}` and block captures open a
// scope of their own whose assignments vanish when it ends (a loop body
// starts afresh on every iteration); `{% if %}` opens none. Macros see
// their arguments, the variables visible where they were defined, and the
// template's top-level variables.
#include <algorithm>
#include <memory>

#include "utils/text.hpp"
#include "template/ast.hpp"

namespace zandrel::tmpl::detail {

// Built-in methods of strings, lists and maps, and the global names. CallExpr::call checks
// has_method before taking the call_method path, and render_into asks make_global for any
// top-level name the caller's variables lack.
bool has_method(const Value& obj, std::string_view name);
Value call_method(const Value& obj, std::string_view name, const CallArgs& args);
bool make_global(std::string_view name, Value& out);

// One scope's variables as (symbol, value) pairs. Ctx reuses Frame objects across push and pop, so
// a frame's identity alone cannot tell one use of a scope from the next; `activation` does that.
struct Frame {
  std::vector<std::pair<int, Value>> vars;
  // At a barrier frame, lookup searches the frame itself, then its closure, then jumps straight to
  // the root variables, skipping every frame below it.
  bool barrier = false;  // lookups stop here and continue at the top level
  // A fresh nonzero number per push and 0 after pop. MacroObj::call compares it with the number
  // saved at definition to decide whether the defining scope is still the same open one.
  std::uint64_t activation = 0;  // distinguishes uses of this frame object
  // A macro's frame: the scopes around its definition, still open and read
  // live (innermost last), as a closure reads its enclosing variables.
  std::vector<const Frame*> closure;
};

// Per-render state. The first `depth` entries of `frames` are the open scopes and later entries
// are spare for reuse. The frames are held by unique_ptr, so the `const Frame*` kept in closures
// and macro links stays valid when the vector grows.
struct Ctx {
  const Program& prog;
  // Top-level variables indexed by symbol number; render_into sizes this to the program's symbol
  // count before anything runs.
  std::vector<Value> root;
  std::vector<std::unique_ptr<Frame>> frames;
  std::size_t depth = 0;
  // The value that a FilterExpr without its own input node filters, as in a filter block. It is
  // set and restored by apply_filter_chain.
  const Value* filter_input = nullptr;
  // Nesting of macro calls and recursive loop calls, kept by CallDepth and limited to 200.
  int call_depth = 0;
  // Counter behind Frame::activation. It only grows, so a reused frame never gets back a number
  // that a macro saved earlier.
  std::uint64_t activations = 0;
  // Cleared when rendering ends, so that a macro or loop object that
  // escaped into a caller's container can tell it is stale.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Where finished text goes while rendering to a sink: the top-level
  // output `top_out` is handed on after each item of a lazy list.
  const std::function<void(std::string_view)>* sink = nullptr;
  // run_stream flushes only when the string it writes to is this one, so text captured for a
  // macro, a set block or a filter block is never sent to the sink early.
  const std::string* top_out = nullptr;

  explicit Ctx(const Program& p) : prog(p) {}
  // Clears the shared flag so that any macro or loop object that outlived this render refuses to
  // run instead of using the dead Ctx.
  ~Ctx() { *alive = false; }

  // Scans from the back so that the latest entry wins when a symbol appears twice, as when a macro
  // frame holds both copied closure variables and a parameter of the same symbol.
  static const Value* find_in(const Frame& f, int sym) {
    for (auto it = f.vars.rbegin(); it != f.vars.rend(); ++it)
      if (it->first == sym) return &it->second;
    return nullptr;
  }

  // Walks the open frames from innermost to outermost. At the first barrier (a macro frame) it
  // searches that frame's closure, innermost last first, then stops and falls back to root. For
  // example, with frames [loop, macro(barrier), with], a name not found in `with`, `macro` or the
  // macro's closure resolves to root and never to the loop frame.
  const Value& lookup(int sym) const {
    for (std::size_t d = depth; d-- > 0;) {
      const Frame& f = *frames[d];
      if (const Value* v = find_in(f, sym)) return *v;
      if (f.barrier) {
        for (auto it = f.closure.rbegin(); it != f.closure.rend(); ++it)
          if (const Value* v = find_in(**it, sym)) return *v;
        break;
      }
    }
    return root[static_cast<std::size_t>(sym)];
  }

  // At top level the write goes to root. Otherwise it goes only into the innermost frame, updating
  // an existing entry in place or appending one, so a `{% set %}` inside a loop or macro never
  // changes an outer scope.
  void assign(int sym, Value v) {
    if (depth == 0) {
      root[static_cast<std::size_t>(sym)] = std::move(v);
      return;
    }
    auto& vars = frames[depth - 1]->vars;
    for (auto& [s, val] : vars)
      if (s == sym) {
        val = std::move(v);
        return;
      }
    vars.emplace_back(sym, std::move(v));
  }

  // Reuses a spare Frame when one exists and clears both vars and closure, so nothing from an
  // earlier use of that object survives.
  Frame& push(bool barrier) {
    if (depth == frames.size()) frames.push_back(std::make_unique<Frame>());
    Frame& f = *frames[depth++];
    f.vars.clear();
    f.closure.clear();
    f.barrier = barrier;
    f.activation = ++activations;
    return f;
  }

  // Leaves the closure to be cleared by the next push. Zeroing activation makes any macro that
  // linked to this scope stop reading it live.
  void pop() {
    Frame& f = *frames[depth - 1];
    f.vars.clear();
    f.activation = 0;  // macros that saw this scope now use their copy
    --depth;
  }

  // The open scopes a macro defined now can see (outermost first): the
  // frames down to the nearest macro frame, and that frame's own closure.
  std::vector<const Frame*> visible() const {
    // Finds the nearest macro frame. The result starts with that frame's closure and then lists
    // the frames from the macro frame up to the innermost. With no macro frame open, start ends at
    // 0 and all open frames are returned. Example: frames [A, M(barrier, closure [X]), B] give [X,
    // M, B].
    std::vector<const Frame*> out;
    std::size_t start = depth;
    while (start > 0) {
      --start;
      if (frames[start]->barrier) {
        out = frames[start]->closure;
        break;
      }
    }
    for (std::size_t d = start; d < depth; ++d) out.push_back(frames[d].get());
    return out;
  }
};

namespace {

// Pushes a frame on construction and pops it on destruction, so the scope ends even when
// evaluation throws.
struct Scope {
  Ctx& c;
  Frame& f;
  Scope(Ctx& ctx, bool barrier) : c(ctx), f(ctx.push(barrier)) {}
  Scope(Ctx& ctx, bool barrier, const std::vector<int>& undefined) : Scope(ctx, barrier) { bind_undefined(undefined); }
  // Gives each listed symbol this frame's own undefined entry. A lookup of such a name then stops
  // in this frame instead of reaching a variable of the same name further out, until the scope
  // assigns it.
  void bind_undefined(const std::vector<int>& undefined) {
    for (int sym : undefined) f.vars.emplace_back(sym, c.prog.undefined_by_symbol[static_cast<std::size_t>(sym)]);
  }
  ~Scope() { c.pop(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// The counter is undone before fail because a constructor that throws never runs its destructor.
struct CallDepth {
  Ctx& c;
  explicit CallDepth(Ctx& ctx) : c(ctx) {
    if (++c.call_depth > 200) {
      --c.call_depth;
      fail("maximum recursion depth exceeded");
    }
  }
  ~CallDepth() { --c.call_depth; }
};

// Stamps a line number on an EvalError that has none yet. Nested uses leave the innermost, most
// precise line in place.
template <class F>
decltype(auto) at_line(int line, F&& f) {
  try {
    return f();
  } catch (EvalError& e) {
    if (!e.line) e.line = line;
    throw;
  }
}

void check_alive(const std::shared_ptr<bool>& alive) {
  if (!*alive) fail("a macro or loop was used after its template finished rendering");
}

std::string quote(std::string_view s) { return quoted_literal(s); }

// Handles three target forms: a plain name is assigned; `ns.attr` calls setattr on a namespace
// object; a tuple target unpacks the value and binds each part recursively. Example: `a, b`
// against [1, 2, 3] fails with "too many values to unpack (expected 2)", and against [1] with
// "expected 2, got 1".
void bind_target(Ctx& c, const Target& t, Value v) {
  if (t.items.empty() && t.sym >= 0 && t.attr.empty()) {
    c.assign(t.sym, std::move(v));
    return;
  }
  if (!t.attr.empty()) {
    const Value& ns = c.lookup(t.sym);
    if (ns.kind() != K::Object || !Access::native(ns).setattr(t.attr, v))
      fail("cannot assign attribute on non-namespace object");
    return;
  }
  std::vector<Value> owned;
  const std::vector<Value>* parts = &owned;
  // A list's items are read in place; any other value is converted by to_items into a local vector
  // first.
  if (v.kind() == K::List)
    parts = &items(v);
  else
    to_items(v, owned);
  std::size_t n = t.items.size();
  if (parts->size() < n)
    fail("not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(parts->size()) +
         ")");
  if (parts->size() > n) fail("too many values to unpack (expected " + std::to_string(n) + ")");
  for (std::size_t i = 0; i < n; ++i) bind_target(c, t.items[i], (*parts)[i]);
}

// ---- macros ----

struct MacroObj : NativeObj {
  // Raw pointer to the render's state; `alive` is checked before it is used.
  Ctx* ctx = nullptr;
  std::shared_ptr<bool> alive;
  const MacroDef* def = nullptr;
  // The scopes around the definition: read live while they are open, from
  // a copy taken at the definition once they have ended.
  struct Link {
    const Frame* frame;
    std::uint64_t activation;
    std::vector<std::pair<int, Value>> copy;
  };
  // One link per scope visible at the definition, outermost first, as built by make_macro.
  std::vector<Link> closure;

  bool callable() const override { return true; }
  std::string type_name() const override { return "Macro"; }
  std::string repr() const override { return "<Macro " + quote(def->name) + ">"; }
  // Exposes the macro's metadata. `arguments` is a tuple of parameter names, and any other name
  // reports not found.
  bool getattr(std::string_view name, Value& out) const override {
    if (name == "name") {
      out = Value(def->name);
    } else if (name == "arguments") {
      std::vector<Value> names;
      for (const auto& n : def->param_names) names.emplace_back(n);
      out = tuple(std::move(names));
    } else if (name == "catch_kwargs") {
      out = Value(def->uses_kwargs);
    } else if (name == "catch_varargs") {
      out = Value(def->uses_varargs);
    } else if (name == "caller") {
      out = Value(def->uses_caller);
    } else {
      return false;
    }
    return true;
  }

  // Binding order: positional arguments fill parameters from the left, remaining parameters are
  // taken by keyword, then `caller`, `kwargs` and `varargs` are settled. Leftover keywords are an
  // error unless the macro uses kwargs. Example: m(a, b) called as m(1, 2, 3) without varargs
  // fails with "takes not more than 2 argument(s)", and m(1, c=4) without kwargs fails with "takes
  // no keyword argument 'c'".
  Value call(const CallArgs& a) override {
    check_alive(alive);
    Ctx& c = *ctx;
    CallDepth guard(c);
    const Program& p = c.prog;
    const MacroDef& d = *def;
    // The keywords are copied so that take_kwarg can erase each one it consumes; whatever is left
    // afterwards is an extra keyword.
    std::vector<std::pair<std::string, Value>> kwargs = a.kwargs;
    auto take_kwarg = [&](const std::string& n, Value& out) {
      for (auto it = kwargs.begin(); it != kwargs.end(); ++it)
        if (it->first == n) {
          out = std::move(it->second);
          kwargs.erase(it);
          return true;
        }
      return false;
    };
    std::size_t n = d.params.size();
    std::vector<Value> args(n);
    std::vector<bool> given(n, false);
    std::size_t off = std::min(n, a.args.size());
    for (std::size_t i = 0; i < off; ++i) {
      args[i] = a.args[i];
      given[i] = true;
    }
    // When `caller` is one of the declared parameters filled by keyword, it is bound as an
    // ordinary parameter and the implicit caller is skipped.
    bool found_caller = d.explicit_caller;
    if (off != n) {
      found_caller = false;
      for (std::size_t i = off; i < n; ++i) {
        given[i] = take_kwarg(d.param_names[i], args[i]);
        if (d.param_names[i] == "caller") found_caller = true;
      }
    }
    Value caller, kw, va;
    if (d.uses_caller && !found_caller) {
      if (!take_kwarg("caller", caller)) caller = Access::make_undefined("No caller defined");
    }
    if (d.uses_kwargs) {
      kw = Value::map();
      for (auto& [k, v] : kwargs) kw.set(k, std::move(v));
    } else if (!kwargs.empty()) {
      // A leftover `caller` keyword means a caller was passed twice, once as the parameter and
      // once as the special argument, and gets its own message.
      bool caller_again = std::any_of(kwargs.begin(), kwargs.end(), [](const auto& kv) { return kv.first == "caller"; });
      if (caller_again)
        fail("macro " + quote(d.name) +
             " was invoked with two values for the special caller argument. This is most likely a bug.");
      fail("macro " + quote(d.name) + " takes no keyword argument " + quote(kwargs.front().first));
    }
    if (d.uses_varargs) {
      std::vector<Value> rest;
      if (a.args.size() > n) rest.assign(a.args.begin() + static_cast<std::ptrdiff_t>(n), a.args.end());
      va = tuple(std::move(rest));
    } else if (a.args.size() > n) {
      fail("macro " + quote(d.name) + " takes not more than " + std::to_string(n) + " argument(s)");
    }

    // The barrier frame cuts the macro off from the caller's scopes. Each defining scope still
    // open with the same activation is read live through the closure; any that ended is replaced
    // by the variables copied at the definition.
    Scope scope(c, true);
    for (const Link& link : closure) {
      if (link.frame->activation == link.activation)
        scope.f.closure.push_back(link.frame);
      else
        scope.f.vars.insert(scope.f.vars.end(), link.copy.begin(), link.copy.end());
    }
    // These entries come after the closure copies, so they shadow them under find_in's latest-wins
    // search.
    scope.bind_undefined(d.undefined);
    if (d.uses_caller && !found_caller) scope.f.vars.emplace_back(p.caller_sym, caller);
    if (d.uses_kwargs) scope.f.vars.emplace_back(p.kwargs_sym, kw);
    if (d.uses_varargs) scope.f.vars.emplace_back(p.varargs_sym, va);
    // Defaults belong to the last parameters. Example: params (a, b, c) with two defaults give
    // first_default 1, so b uses defaults[0] and c uses defaults[1].
    std::size_t first_default = n - d.defaults.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!given[i]) {
        if (i >= first_default) {
          const Expr& dflt = *d.defaults[i - first_default];
          // Each default is evaluated inside the macro scope after the earlier parameters were
          // bound, so it can read them.
          args[i] = at_line(dflt.line, [&] { return dflt.value(c); });
        }
        else
          args[i] = Access::make_undefined("parameter " + quote(d.param_names[i]) + " was not provided");
      }
      // A missing parameter without a default is bound to an undefined value naming it rather than
      // raising an error.
      scope.f.vars.emplace_back(d.params[i], args[i]);
    }
    std::string out;
    // A call returns the rendered body text as a string value.
    exec_body(d.body, c, out);
    return Value(std::move(out));
  }
};

// Snapshots every visible frame with its current activation and variables. The copy is what the
// macro sees once that scope has ended, and it reflects the variables as they stood at the
// definition.
Value make_macro(Ctx& c, const MacroDef& def) {
  auto m = std::make_shared<MacroObj>();
  m->ctx = &c;
  m->alive = c.alive;
  m->def = &def;
  for (const Frame* f : c.visible()) m->closure.push_back({f, f->activation, f->vars});
  return Access::make_native(std::move(m));
}

// ---- loops ----

struct LoopCtx : NativeObj, std::enable_shared_from_this<LoopCtx> {
  // Held so the container, and the pointers `seq` or `pairs` into it, live as long as the loop
  // object.
  Value items_;  // the list or map being iterated (kept alive with the loop object)
  const std::vector<Value>* seq = nullptr;  // a list's items, or
  const MapObj* pairs = nullptr;            // a map whose (key, value) pairs are iterated
  std::size_t index0 = 0;
  int depth0 = 0;
  // State of loop.changed: whether it has been called, and the arguments of its last call.
  bool changed_once = false;
  Value last_changed;
  const ForStmt* loop = nullptr;
  Ctx* ctx = nullptr;
  std::shared_ptr<bool> alive;

  // A lazy list: its size, and the items around the current one (the one
  // before, itself and the one after, from item `window_base` on).
  bool streaming = false;
  std::size_t stream_length = 0;
  std::vector<Value> window;
  std::size_t window_base = 0;

  // For a lazy list this is the size reported by its source, not the number of items read so far.
  std::size_t length() const {
    if (streaming) return stream_length;
    return seq ? seq->size() : pairs->entries.size();
  }
  Value item(std::size_t i) const {
    // Only items within the window are available; any other index yields a default Value.
    if (streaming) return i >= window_base && i - window_base < window.size() ? window[i - window_base] : Value();
    if (seq) return (*seq)[i];
    return tuple({pairs->entries[i].first, pairs->entries[i].second});
  }
  std::string type_name() const override { return "LoopContext"; }
  std::string repr() const override {
    return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(length()) + ">";
  }
  bool callable() const override { return true; }

  // Dispatches on the first letter before comparing names. Example with length 3 at index0 0:
  // index 1, revindex 3, revindex0 2, first true, last false.
  bool getattr(std::string_view name, Value& out) const override {
    auto n = static_cast<std::int64_t>(length());
    auto i = static_cast<std::int64_t>(index0);
    switch (name.empty() ? 0 : name[0]) {
      case 'i':
        if (name == "index") return out = Value(i + 1), true;
        if (name == "index0") return out = Value(i), true;
        break;
      case 'f':
        if (name == "first") return out = Value(i == 0), true;
        break;
      case 'l':
        if (name == "last") return out = Value(i + 1 >= n), true;
        if (name == "length") return out = Value(n), true;
        break;
      case 'r':
        if (name == "revindex") return out = Value(n - i), true;
        if (name == "revindex0") return out = Value(n - i - 1), true;
        break;
      case 'd':
        if (name == "depth") return out = Value(std::int64_t{depth0} + 1), true;
        if (name == "depth0") return out = Value(std::int64_t{depth0}), true;
        break;
      case 'p':
        if (name == "previtem")
          return out = i == 0 ? Access::make_undefined("there is no previous item") : item(index0 - 1), true;
        break;
      case 'n':
        if (name == "nextitem")
          return out = i + 1 >= n ? Access::make_undefined("there is no next item") : item(index0 + 1), true;
        break;
      case 'c':
        if (name == "cycle") {
          // The function keeps a shared_ptr to the loop object so it stays usable after getattr
          // returns, and it reads index0 at call time. Example: loop.cycle('odd', 'even') at
          // index0 3 returns 'even' (3 % 2 = 1).
          auto self = std::const_pointer_cast<LoopCtx>(shared_from_this());
          out = Value::function(
              [self](const CallArgs& a) -> Value {
                if (a.args.empty()) fail("no items for cycling given");
                return a.args[self->index0 % a.args.size()];
              },
              "cycle");
          return true;
        }
        if (name == "changed") {
          auto self = std::const_pointer_cast<LoopCtx>(shared_from_this());
          out = Value::function(
              [self](const CallArgs& a) -> Value {
                // The arguments are compared as one tuple. The first call always returns true;
                // after that, the result is true only when the tuple differs from the previous
                // call's.
                Value now = tuple(a.args);
                if (!self->changed_once || !py_eq(self->last_changed, now)) {
                  self->changed_once = true;
                  self->last_changed = now;
                  return Value(true);
                }
                return Value(false);
              },
              "changed");
          return true;
        }
        break;
      default: break;
    }
    return false;
  }

  // Calling `loop(x)` renders the same loop body over x one level deeper, so loop.depth grows by
  // one. It requires the loop to be marked recursive and takes exactly one argument.
  Value call(const CallArgs& a) override {
    check_alive(alive);
    if (!loop->recursive) fail("The loop must have the 'recursive' marker to be called recursively.");
    if (a.args.size() != 1) fail("loop() takes exactly one argument");
    CallDepth guard(*ctx);
    std::string out;
    loop->run(*ctx, a.args[0], out, depth0 + 1);
    return Value(std::move(out));
  }
};

// Renders a block into its own string, in a plain scope seeded with the block's undefined names,
// for set blocks and filter blocks.
Value render_capture(Ctx& c, const Body& body, const std::vector<int>& undefined) {
  std::string out;
  Scope scope(c, false, undefined);
  exec_body(body, c, out);
  return Value(std::move(out));
}

// The previous input is restored on both paths, so nested filter blocks and an exception leave
// filter_input as it was.
Value apply_filter_chain(Ctx& c, const Expr& filter, const Value& input) {
  const Value* saved = c.filter_input;
  c.filter_input = &input;
  try {
    Value r = filter.value(c);
    c.filter_input = saved;
    return r;
  } catch (...) {
    c.filter_input = saved;
    throw;
  }
}

}  // namespace

// ---- expressions ----

const Value& NameExpr::eval(Ctx& c, Value&) const { return c.lookup(sym); }

// Map attribute access reads the key directly with the precomputed hash unless map_method is set;
// a missing key yields missing_on_map. When the map itself lives in the local t1, the found value
// is copied into tmp because t1 dies on return. Otherwise a reference into the map is returned.
const Value& GetattrExpr::eval(Ctx& c, Value& tmp) const {
  Value t1;
  const Value& o = obj->eval(c, t1);
  if (o.kind() == K::Map && !map_method) {
    if (const Value* v = Access::map(o).find(std::string_view(name), hash)) {
      if (&o == &t1) {
        tmp = *v;
        return tmp;
      }
      return *v;
    }
    return missing_on_map;
  }
  tmp = getattr(o, name);
  return tmp;
}

// Slices are handled by GetitemExpr, which inspects its key before evaluating it.
const Value& SliceExpr::eval(Ctx&, Value&) const { fail("slices can only be used inside brackets"); }

// Missing slice bounds are passed as none, so `x[1:]` becomes slice(x, 1, none, none).
const Value& GetitemExpr::eval(Ctx& c, Value& tmp) const {
  Value o = obj->value(c);
  if (auto* s = dynamic_cast<const SliceExpr*>(key.get())) {
    Value none(nullptr);
    Value a = s->start ? s->start->value(c) : none;
    Value b = s->stop ? s->stop->value(c) : none;
    Value st = s->step ? s->step->value(c) : none;
    tmp = slice(o, a, b, st);
    return tmp;
  }
  Value t2;
  const Value& k = key->eval(c, t2);
  tmp = getitem(o, k);
  return tmp;
}

// Arguments are built in order: positional, *args, keywords, **kwargs. A *args list is spliced as
// is; a map, string or undefined is converted by to_items; any other kind fails. A **kwargs value
// must be a map with string keys.
void ArgList::build(Ctx& c, CallArgs& out) const {
  out.args.reserve(args.size());
  for (const ExprP& e : args) out.args.push_back(e->value(c));
  if (dyn_args) {
    Value v = dyn_args->value(c);
    if (v.kind() == K::List) {
      out.args.insert(out.args.end(), items(v).begin(), items(v).end());
    } else {
      if (v.kind() != K::Map && v.kind() != K::String && v.kind() != K::Undefined)
        fail("argument after * must be an iterable, not " + type_name(v));
      std::vector<Value> extra;
      to_items(v, extra);
      out.args.insert(out.args.end(), extra.begin(), extra.end());
    }
  }
  for (const auto& [k, e] : kwargs) out.kwargs.emplace_back(k, e->value(c));
  if (dyn_kwargs) {
    Value v = dyn_kwargs->value(c);
    if (v.kind() != K::Map) fail("argument after ** must be a mapping, not " + type_name(v));
    for (const auto& [k, val] : Access::map(v).entries) {
      if (k.kind() != K::String) fail("keywords must be strings");
      out.kwargs.emplace_back(sv(k), val);
    }
  }
}

// Built-in methods of strings, lists and maps are called directly. With constant arguments and no
// extra keywords, the prebuilt const_args are reused. Extra keywords, such as the `caller` of a
// call block, are appended after the written ones.
Value CallExpr::call(Ctx& c, CallArgs extra) const {
  auto* method = dynamic_cast<const GetattrExpr*>(fn.get());
  if (method) {
    Value obj = method->obj->value(c);
    K k = obj.kind();
    if ((k == K::String || k == K::List || k == K::Map) && has_method(obj, method->name)) {
      if (a.constant && extra.kwargs.empty()) return call_method(obj, method->name, a.const_args);
      CallArgs args;
      a.build(c, args);
      for (auto& kv : extra.kwargs) args.kwargs.push_back(std::move(kv));
      return call_method(obj, method->name, args);
    }
    Value f = getattr(obj, method->name);
    CallArgs args;
    a.build(c, args);
    for (auto& kv : extra.kwargs) args.kwargs.push_back(std::move(kv));
    return call_value(f, args);
  }
  Value f = fn->value(c);
  CallArgs args;
  a.build(c, args);
  for (auto& kv : extra.kwargs) args.kwargs.push_back(std::move(kv));
  return call_value(f, args);
}

const Value& CallExpr::eval(Ctx& c, Value& tmp) const {
  tmp = call(c, {});
  return tmp;
}

const Value& FilterExpr::eval(Ctx& c, Value& tmp) const {
  Value t1, held;
  const Value* in;
  // Without a node, the filter is a step of a filter block's or set block's chain and reads the
  // block's rendered text.
  if (node) {
    const Value& r = node->eval(c, t1);
    // Evaluating arguments could change the container `r` lives in; literal
    // arguments cannot.
    if (!a.constant && (!a.args.empty() || !a.kwargs.empty() || a.dyn_args || a.dyn_kwargs)) {
      held = r;
      in = &held;
    } else {
      in = &r;
    }
  } else {
    in = c.filter_input;
  }
  // An unknown filter is reported only when the expression is actually evaluated.
  if (!fn) fail("No filter named " + quote(name) + " found.");
  if (a.constant) {
    tmp = fn(*in, a.const_args);
    return tmp;
  }
  CallArgs args;
  a.build(c, args);
  tmp = fn(*in, args);
  return tmp;
}

// Works like FilterExpr: the tested value is copied when non-constant arguments could change it,
// and the test's boolean result becomes a Value.
const Value& TestExpr::eval(Ctx& c, Value& tmp) const {
  Value t1, held;
  const Value& r = node->eval(c, t1);
  const Value* in = &r;
  if (!a.constant && (!a.args.empty() || !a.kwargs.empty() || a.dyn_args || a.dyn_kwargs)) {
    held = r;
    in = &held;
  }
  if (!fn) fail("No test named " + quote(name) + " found.");
  if (a.constant) {
    tmp = Value(fn(*in, a.const_args));
    return tmp;
  }
  CallArgs args;
  a.build(c, args);
  tmp = Value(fn(*in, args));
  return tmp;
}

const char* BinExpr::node_name() const {
  switch (op) {
    case Op::Add: return "add";
    case Op::Sub: return "sub";
    case Op::Mul: return "mul";
    case Op::Div: return "div";
    case Op::FloorDiv: return "floordiv";
    case Op::Mod: return "mod";
    case Op::Pow: return "pow";
  }
  return "binexpr";
}

// The left operand is copied with value() before the right one is evaluated, so evaluating the
// right side cannot change it underneath.
const Value& BinExpr::eval(Ctx& c, Value& tmp) const {
  Value lv = l->value(c);
  Value t2;
  const Value& rv = r->eval(c, t2);
  switch (op) {
    case Op::Add: tmp = py_add(lv, rv); break;
    case Op::Sub: tmp = py_sub(lv, rv); break;
    case Op::Mul: tmp = py_mul(lv, rv); break;
    case Op::Div: tmp = py_div(lv, rv); break;
    case Op::FloorDiv: tmp = py_floordiv(lv, rv); break;
    case Op::Mod: tmp = py_mod(lv, rv); break;
    case Op::Pow: tmp = py_pow(lv, rv); break;
  }
  return tmp;
}

const Value& UnaryExpr::eval(Ctx& c, Value& tmp) const {
  Value t1;
  // '!' yields a boolean from truthiness, '-' negates, and any other operator applies unary plus.
  const Value& v = e->eval(c, t1);
  if (op == '!')
    tmp = Value(!v.truthy());
  else if (op == '-')
    tmp = py_neg(v);
  else
    tmp = py_pos(v);
  return tmp;
}

// Returns an operand itself, not a boolean: for `and` a falsy left side is the result, and for
// `or` a truthy one is. Example: `0 or 'x'` gives 'x' and `0 and y` gives 0 without evaluating y.
const Value& LogicExpr::eval(Ctx& c, Value& tmp) const {
  Value t1;
  const Value& lv = l->eval(c, t1);
  if (lv.truthy() != is_and) {
    // A left value held in the local t1 is moved into tmp, since a reference to t1 would dangle
    // after return.
    if (&lv == &t1) {
      tmp = std::move(t1);
      return tmp;
    }
    return lv;
  }
  return r->eval(c, tmp);
}

const Value& ConcatExpr::eval(Ctx& c, Value& tmp) const {
  std::string s;
  for (const ExprP& p : parts) {
    Value t;
    // Each part is converted to text and appended, whatever its kind.
    append_str(s, p->eval(c, t));
  }
  tmp = Value(std::move(s));
  return tmp;
}

namespace {
// The ordering operators count only the results -1, 0 and 1 as listed; any other result makes the
// comparison false.
bool compare(const Value& a, Cmp op, const Value& b) {
  switch (op) {
    case Cmp::Eq: return py_eq(a, b);
    case Cmp::Ne: return !py_eq(a, b);
    case Cmp::Lt: return py_compare(a, b, "<") == -1;
    case Cmp::LtEq: {
      int r = py_compare(a, b, "<=");
      return r == -1 || r == 0;
    }
    case Cmp::Gt: return py_compare(a, b, ">") == 1;
    case Cmp::GtEq: {
      int r = py_compare(a, b, ">=");
      return r == 1 || r == 0;
    }
    case Cmp::In: return py_in(a, b);
    case Cmp::NotIn: return !py_in(a, b);
  }
  return false;
}
}  // namespace

// Chained comparisons test each adjacent pair and stop at the first false one, so later operands
// are not evaluated. Example: `1 < 3 < 2` evaluates all three operands and gives false at the
// second pair.
const Value& CompareExpr::eval(Ctx& c, Value& tmp) const {
  Value cur = first->value(c);
  for (const auto& [op, e] : ops) {
    Value next = e->value(c);
    if (!compare(cur, op, next)) {
      tmp = Value(false);
      return tmp;
    }
    cur = std::move(next);
  }
  tmp = Value(true);
  return tmp;
}

const Value& CondExpr::eval(Ctx& c, Value& tmp) const {
  Value t1;
  if (test->eval(c, t1).truthy()) return yes->eval(c, tmp);
  if (no) return no->eval(c, tmp);
  // Without an else part, a false test yields an undefined value whose message names the line.
  tmp = Access::make_undefined("the inline if-expression on line " + std::to_string(line) +
                               " evaluated to false and no else section was defined.");
  return tmp;
}

const Value& ListExpr::eval(Ctx& c, Value& tmp) const {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const ExprP& e : items) out.push_back(e->value(c));
  // The same node builds both tuples and plain lists; the `tuple` flag picks the kind.
  tmp = Access::make_list(std::move(out), tuple ? kTuple : kPlainList);
  return tmp;
}

const Value& DictExpr::eval(Ctx& c, Value& tmp) const {
  Value m = Value::map();
  auto& obj = Access::map(m);
  for (const auto& [k, v] : items) {
    // Each key is evaluated before its value, pair by pair in written order.
    Value key = k->value(c);
    obj.set(std::move(key), v->value(c));
  }
  tmp = std::move(m);
  return tmp;
}

// ---- statements ----

void exec_body(const Body& body, Ctx& c, std::string& out) {
  for (const StmtP& s : body) s->exec(c, out);
}

// Literal text is appended as is. An expression's errors get that expression's line unless a
// deeper one was already stamped.
void OutputStmt::exec(Ctx& c, std::string& out) const {
  for (const Item& it : items) {
    if (!it.expr) {
      out += it.text;
      continue;
    }
    try {
      Value t;
      append_str(out, it.expr->eval(c, t));
    } catch (EvalError& e) {
      if (!e.line) e.line = it.expr->line;
      throw;
    }
  }
}

// Runs the first branch whose test is truthy, or else_ when none is. No scope is opened, so
// assignments inside land in the enclosing one.
void IfStmt::exec(Ctx& c, std::string& out) const {
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const auto& [test, body] = branches[i];
    bool hit = at_line(branch_lines[i], [&] {
      Value t;
      return test->eval(c, t).truthy();
    });
    if (hit) {
      exec_body(body, c, out);
      return;
    }
  }
  exec_body(else_, c, out);
}

// Without an inline filter, `for ... in x.items()` on a map walks its entries directly. A non-map
// gets its own `items` called and the result looped normally.
void ForStmt::exec(Ctx& c, std::string& out) const {
  if (items_of && !test) {
    // `for k, v in m.items()`: walk the map's entries without building the
    // list of pairs.
    Value obj = at_line(line, [&] { return items_of->value(c); });
    if (obj.kind() == K::Map) {
      run_pairs(c, obj, out);
      return;
    }
    Value seq = at_line(line, [&] { return call_value(getattr(obj, "items"), CallArgs{}); });
    run(c, seq, out, 0);
    return;
  }
  Value seq = at_line(line, [&] { return iter->value(c); });
  run(c, seq, out, 0);
}

// Mirrors run, but over a map's entries. Two simple names are assigned key and value directly
// instead of unpacking a built tuple.
void ForStmt::run_pairs(Ctx& c, const Value& map, std::string& out) const {
  const MapObj& m = Access::map(map);
  auto lc = std::make_shared<LoopCtx>();
  lc->items_ = map;
  lc->pairs = &m;
  lc->loop = this;
  lc->ctx = &c;
  lc->alive = c.alive;
  Value loopv = Access::make_native(lc);
  bool two_names = target.items.size() == 2 && target.items[0].items.empty() && target.items[1].items.empty() &&
                   target.items[0].sym >= 0 && target.items[1].sym >= 0;
  std::size_t n = 0;
  {
    Scope scope(c, false);
    auto& vars = scope.f.vars;
    vars.emplace_back(c.prog.loop_sym, loopv);
    // The entry count is read on every round.
    for (; n < m.entries.size(); ++n) {
      // Each round keeps only `loop` and puts the loop object back if the body reassigned that
      // name.
      vars.resize(1);
      if (Access::ptr(vars[0].second) != Access::ptr(loopv)) vars[0].second = loopv;
      scope.bind_undefined(body_undefined);
      lc->index0 = n;
      if (two_names) {
        c.assign(target.items[0].sym, m.entries[n].first);
        c.assign(target.items[1].sym, m.entries[n].second);
      } else {
        at_line(line, [&] { bind_target(c, target, lc->item(n)); });
      }
      exec_body(body, c, out);
    }
  }
  // The else block runs only when there were no entries at all.
  if (n == 0 && !else_.empty()) {
    Scope scope(c, false, else_undefined);
    exec_body(else_, c, out);
  }
}

namespace {

// Text beyond this much is handed to the sink after an item of a lazy list.
constexpr std::size_t kSinkChunk = 16 * 1024;

// A loop over a lazy list: one item read at a time, with the one before
// and after kept for `loop.previtem` and `loop.nextitem`. Should the body
// read the whole list meanwhile (`items|length` in a nested loop, say), the
// loop goes on over the items that were read into it.
void run_stream(const ForStmt& f, Ctx& c, const Value& listv, std::string& out, int depth0) {
  // The list is marked busy while streaming, so a nested loop over the same list takes
  // ForStmt::run's whole-list path instead of starting a second stream.
  auto& obj = *static_cast<ListObj*>(const_cast<void*>(Access::ptr(listv)));
  std::shared_ptr<ItemSource> src = obj.source;
  struct Busy {
    ListObj& o;
    explicit Busy(ListObj& l) : o(l) { o.streaming = true; }
    ~Busy() { o.streaming = false; }
  } busy(obj);
  std::size_t pulled = 0;
  // Reads from the source while the list still has one. Once the list has been read whole and
  // holds its items, reading continues from obj.items at the same position, counted by `pulled`.
  auto pull = [&](Value& v) -> bool {
    if (obj.source) {
      if (!src->next(v)) return false;
    } else {
      if (pulled >= obj.items.size()) return false;
      v = obj.items[pulled];
    }
    ++pulled;
    return true;
  };
  auto lc = std::make_shared<LoopCtx>();
  lc->items_ = listv;
  lc->streaming = true;
  // The length is taken from the source before restart and the first read, and does not change
  // during the loop.
  lc->stream_length = src->size();
  lc->depth0 = depth0;
  lc->loop = &f;
  lc->ctx = &c;
  lc->alive = c.alive;
  Value loopv = Access::make_native(lc);
  src->restart();
  Value prev, cur, next;
  bool have = pull(cur);
  std::size_t n = 0;
  {
    Scope scope(c, false);
    auto& vars = scope.f.vars;
    vars.emplace_back(c.prog.loop_sym, loopv);
    while (have) {
      // Reading one item ahead makes loop.nextitem and loop.last available. Example: at n 4 with
      // more items, the window is [item 3, item 4, item 5] with base 3, so item(5) is window[2].
      bool more = pull(next);
      lc->window.clear();
      lc->window_base = n == 0 ? 0 : n - 1;
      if (n > 0) lc->window.push_back(prev);
      lc->window.push_back(cur);
      if (more) lc->window.push_back(next);
      vars.resize(1);
      if (Access::ptr(vars[0].second) != Access::ptr(loopv)) vars[0].second = loopv;
      scope.bind_undefined(f.body_undefined);
      lc->index0 = n;
      at_line(f.line, [&] { bind_target(c, f.target, cur); });
      exec_body(f.body, c, out);
      // Only the top-level output is flushed, and only once it holds at least kSinkChunk (16 KiB),
      // which keeps memory bounded on long lists.
      if (c.sink && &out == c.top_out && out.size() >= kSinkChunk) {
        (*c.sink)(out);
        out.clear();
      }
      prev = std::move(cur);
      cur = std::move(next);
      next = Value();
      have = more;
      ++n;
    }
  }
  // Emptying the window means a loop object that escaped the loop no longer holds items.
  lc->window.clear();
  if (n == 0 && !f.else_.empty()) {
    Scope scope(c, false, f.else_undefined);
    exec_body(f.else_, c, out);
  }
}

}  // namespace

void ForStmt::run(Ctx& c, const Value& seqv, std::string& out, int depth0) const {
  // A lazy list is walked item by item, unless a loop over it is already
  // running (which then reads it whole).
  if (!test && Access::pending_source(seqv) &&
      !static_cast<const ListObj*>(Access::ptr(seqv))->streaming) {
    run_stream(*this, c, seqv, out, depth0);
    return;
  }
  Value list = seqv;
  // Any non-list, such as a map, string or undefined, is converted by to_items into a new list.
  if (seqv.kind() != K::List) {
    std::vector<Value> owned;
    at_line(line, [&] { to_items(seqv, owned); });
    list = Value::list(std::move(owned));
  }
  if (test) {
    std::vector<Value> filtered;
    Scope scope(c, false);
    for (std::size_t i = 0; i < items(list).size(); ++i) {
      Value item = items(list)[i];
      scope.f.vars.clear();
      scope.bind_undefined(test_undefined);
      at_line(line, [&] { bind_target(c, target, item); });
      bool keep = at_line(test->line, [&] {
        Value t;
        return test->eval(c, t).truthy();
      });
      if (keep) filtered.push_back(std::move(item));
    }
    list = Value::list(std::move(filtered));
  }
  auto lc = std::make_shared<LoopCtx>();
  lc->items_ = list;
  // Points into `list`, which items_ keeps alive for as long as the loop object exists.
  lc->seq = &items(list);
  lc->depth0 = depth0;
  lc->loop = this;
  lc->ctx = &c;
  lc->alive = c.alive;
  Value loopv = Access::make_native(lc);
  const std::vector<Value>& seq = items(list);
  std::size_t n = 0;
  {
    Scope scope(c, false);
    auto& vars = scope.f.vars;
    vars.emplace_back(c.prog.loop_sym, loopv);
    // The size is read on every round: a body that appends to the list it
    // walks sees the new items, as in the reference language.
    for (; n < seq.size(); ++n) {
      // Each round starts with only `loop` (which the body may have set).
      vars.resize(1);
      if (Access::ptr(vars[0].second) != Access::ptr(loopv)) vars[0].second = loopv;
      scope.bind_undefined(body_undefined);
      lc->index0 = n;
      at_line(line, [&] { bind_target(c, target, seq[n]); });
      exec_body(body, c, out);
    }
  }
  if (n == 0 && !else_.empty()) {
    Scope scope(c, false, else_undefined);
    exec_body(else_, c, out);
  }
}

// The whole value is computed before any part is bound, so `a, b = b, a` swaps.
void AssignStmt::exec(Ctx& c, std::string&) const {
  at_line(line, [&] {
    Value v = value->value(c);
    bind_target(c, target, v);
  });
}

void AssignBlockStmt::exec(Ctx& c, std::string&) const {
  // The body renders in its own scope first; the optional filter chain then takes that text as its
  // input.
  Value body_text = render_capture(c, body, undefined);
  at_line(line, [&] {
    Value v = filter ? apply_filter_chain(c, *filter, body_text) : body_text;
    bind_target(c, target, v);
  });
}

// The macro captures the scopes visible at this point and is bound by name in the current scope
// like a `set`.
void MacroStmt::exec(Ctx& c, std::string&) const { c.assign(sym, make_macro(c, def)); }

void CallBlockStmt::exec(Ctx& c, std::string& out) const {
  // The call block's body becomes a macro passed as the `caller` keyword, and the called macro's
  // result is written out.
  Value caller = make_macro(c, def);
  at_line(call->line, [&] {
    CallArgs extra;
    extra.kwargs.emplace_back("caller", caller);
    append_str(out, call->call(c, std::move(extra)));
  });
}

void FilterBlockStmt::exec(Ctx& c, std::string& out) const {
  Value body_text = render_capture(c, body, undefined);
  at_line(line, [&] { append_str(out, apply_filter_chain(c, *filter, body_text)); });
}

void WithStmt::exec(Ctx& c, std::string& out) const {
  std::vector<Value> values;
  // All values are evaluated before the scope opens, so `{% with a = a + 1 %}` reads the outer
  // `a`.
  for (const auto& [t, e] : assigns) values.push_back(at_line(line, [&] { return e->value(c); }));
  Scope scope(c, false, undefined);
  for (std::size_t i = 0; i < assigns.size(); ++i) at_line(line, [&] { bind_target(c, assigns[i].first, values[i]); });
  exec_body(body, c, out);
}

void ScopeStmt::exec(Ctx& c, std::string& out) const {
  // An unscoped block opens a barrier frame with an empty closure, so its lookups skip every
  // enclosing frame and go straight to the top-level variables.
  Scope scope(c, !scoped, undefined);
  exec_body(body, c, out);
}

namespace {

void render_into(Ctx& c, const Program& p, const Value& variables, std::string& out) {
  std::size_t n = p.symbols.size();
  c.root.resize(n);
  bool have_vars = variables.kind() == K::Map;
  for (std::size_t i = 0; i < n; ++i) {
    const Value* v = have_vars ? Access::map(variables).find(std::string_view(p.symbols[i])) : nullptr;
    if (v) {
      c.root[i] = *v;
    } else if (!make_global(p.symbols[i], c.root[i])) {
      c.root[i] = p.undefined_by_symbol[i];
    }
  }
  for (int sym : p.root_undefined) c.root[static_cast<std::size_t>(sym)] = p.undefined_by_symbol[static_cast<std::size_t>(sym)];
  try {
    exec_body(p.body, c, out);
  } catch (const EvalError& e) {
    throw TemplateError(p.name, e.line > 0 ? e.line : 1, e.message);
  }
}

}  // namespace

// The buffer is sized to the larger of 1.5 times the source plus 64 and the last output size.
// Example: a 1000-byte source with a previous 4000-byte output reserves 4000.
std::string render_program(const Program& p, const Value& variables) {
  Ctx c(p);
  std::string out;
  // Renders of one template tend to have similar sizes.
  out.reserve(std::max(p.source_size + p.source_size / 2 + 64, p.last_output_size.load(std::memory_order_relaxed)));
  render_into(c, p, variables, out);
  p.last_output_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

// Output reaches the sink in chunks flushed by lazy-list loops, then whatever remains once
// rendering finishes; an empty remainder is not sent.
void render_program_to(const Program& p, const Value& variables, const std::function<void(std::string_view)>& sink) {
  Ctx c(p);
  std::string out;
  c.sink = &sink;
  c.top_out = &out;
  render_into(c, p, variables, out);
  if (!out.empty()) sink(out);
}

}  // namespace zandrel::tmpl::detail
