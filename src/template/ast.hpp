// The parsed form of a template: expression and statement nodes that
// evaluate themselves against a rendering context.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "template/value_impl.hpp"

namespace zandrel::tmpl::detail {

struct Ctx;
struct Program;

using FilterFn = Value (*)(const Value& input, const CallArgs& args);
using TestFn = bool (*)(const Value& input, const CallArgs& args);
FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);

// ---- Expressions ----

struct Expr;
using ExprVisit = std::function<void(const Expr&)>;

struct Expr {
  int line = 0;
  int depth = 1;  // height of the expression tree below this node
  virtual ~Expr() = default;
  // Evaluates; the result either refers to storage that outlives the call
  // (a variable, a map entry) or is `tmp`.
  virtual const Value& eval(Ctx& c, Value& tmp) const = 0;
  // Node type name as assignment errors show it ("const", "add").
  virtual const char* node_name() const = 0;
  // Calls `f` on each sub-expression in evaluation order, absent ones
  // skipped: passes that only walk the tree need not know every node.
  virtual void children(const ExprVisit& f) const {}
  Value value(Ctx& c) const {
    Value t;
    const Value& r = eval(c, t);
    if (&r == &t) return t;
    return r;
  }
};
using ExprP = std::unique_ptr<Expr>;

inline void visit_child(const ExprP& e, const ExprVisit& f) {
  if (e) f(*e);
}

struct ConstExpr : Expr {
  Value v;
  const Value& eval(Ctx&, Value&) const override { return v; }
  const char* node_name() const override { return "const"; }
};

struct NameExpr : Expr {
  int sym = 0;
  std::string name;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "name"; }
};

struct GetattrExpr : Expr {
  ExprP obj;
  std::string name;
  bool map_method = false;  // a method of maps ("items"), which wins over a key
  std::size_t hash = 0;      // text_hash(name)
  Value missing_on_map;      // the undefined value a map without the key gives
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "getattr"; }
  void children(const ExprVisit& f) const override { visit_child(obj, f); }
};

struct SliceExpr : Expr {
  ExprP start, stop, step;  // each may be null
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "slice"; }
  void children(const ExprVisit& f) const override {
    visit_child(start, f);
    visit_child(stop, f);
    visit_child(step, f);
  }
};

struct GetitemExpr : Expr {
  ExprP obj;
  ExprP key;  // a SliceExpr for `a[1:2]`
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "getitem"; }
  void children(const ExprVisit& f) const override {
    visit_child(obj, f);
    visit_child(key, f);
  }
};

struct ArgList {
  std::vector<ExprP> args;
  std::vector<std::pair<std::string, ExprP>> kwargs;
  ExprP dyn_args, dyn_kwargs;
  // Arguments that are all literals are built once, when parsing.
  bool constant = false;
  CallArgs const_args;
  void build(Ctx& c, CallArgs& out) const;
  void prepare();
  void children(const ExprVisit& f) const {
    for (const ExprP& e : args) visit_child(e, f);
    for (const auto& kv : kwargs) visit_child(kv.second, f);
    visit_child(dyn_args, f);
    visit_child(dyn_kwargs, f);
  }
};

struct CallExpr : Expr {
  ExprP fn;
  ArgList a;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "call"; }
  void children(const ExprVisit& f) const override {
    visit_child(fn, f);
    a.children(f);
  }
  Value call(Ctx& c, CallArgs extra_kwargs) const;
};

struct FilterExpr : Expr {
  ExprP node;  // null inside `{% filter %}` and `{% set x | f %}`: the body is the input
  std::string name;
  FilterFn fn = nullptr;  // null: unknown, fails when evaluated
  ArgList a;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "filter"; }
  void children(const ExprVisit& f) const override {
    visit_child(node, f);
    a.children(f);
  }
};

struct TestExpr : Expr {
  ExprP node;
  std::string name;
  TestFn fn = nullptr;
  ArgList a;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "test"; }
  void children(const ExprVisit& f) const override {
    visit_child(node, f);
    a.children(f);
  }
};

enum class Op : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };

struct BinExpr : Expr {
  Op op;
  ExprP l, r;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override;
  void children(const ExprVisit& f) const override {
    visit_child(l, f);
    visit_child(r, f);
  }
};

struct UnaryExpr : Expr {
  char op;  // '-', '+', '!'
  ExprP e;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return op == '-' ? "neg" : op == '+' ? "pos" : "not"; }
  void children(const ExprVisit& f) const override { visit_child(e, f); }
};

struct LogicExpr : Expr {
  bool is_and;
  ExprP l, r;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return is_and ? "and" : "or"; }
  void children(const ExprVisit& f) const override {
    visit_child(l, f);
    visit_child(r, f);
  }
};

struct ConcatExpr : Expr {
  std::vector<ExprP> parts;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "concat"; }
  void children(const ExprVisit& f) const override {
    for (const ExprP& p : parts) visit_child(p, f);
  }
};

enum class Cmp : std::uint8_t { Eq, Ne, Lt, LtEq, Gt, GtEq, In, NotIn };

struct CompareExpr : Expr {
  ExprP first;
  std::vector<std::pair<Cmp, ExprP>> ops;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "compare"; }
  void children(const ExprVisit& f) const override {
    visit_child(first, f);
    for (const auto& op : ops) visit_child(op.second, f);
  }
};

struct CondExpr : Expr {
  ExprP test, yes, no;  // `no` may be null
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "condexpr"; }
  // The test first: what it reads counts before the branches.
  void children(const ExprVisit& f) const override {
    visit_child(test, f);
    visit_child(yes, f);
    visit_child(no, f);
  }
};

struct ListExpr : Expr {
  std::vector<ExprP> items;
  bool tuple = false;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return tuple ? "tuple" : "list"; }
  void children(const ExprVisit& f) const override {
    for (const ExprP& p : items) visit_child(p, f);
  }
};

struct DictExpr : Expr {
  std::vector<std::pair<ExprP, ExprP>> items;
  const Value& eval(Ctx& c, Value& tmp) const override;
  const char* node_name() const override { return "dict"; }
  void children(const ExprVisit& f) const override {
    for (const auto& [k, v] : items) {
      visit_child(k, f);
      visit_child(v, f);
    }
  }
};

// ---- Statements ----

struct Stmt {
  int line = 0;
  virtual ~Stmt() = default;
  virtual void exec(Ctx& c, std::string& out) const = 0;
};
using StmtP = std::unique_ptr<Stmt>;
using Body = std::vector<StmtP>;
void exec_body(const Body& body, Ctx& c, std::string& out);

// Where `{% set %}` and `{% for %}` store: a name, a tuple of targets, or
// a namespace attribute (`ns.count`).
struct Target {
  int sym = -1;  // a name when >= 0 and attr empty
  std::string attr;  // with sym: namespace attribute
  std::vector<Target> items;  // a tuple when sym < 0
  int line = 0;
};

struct OutputStmt : Stmt {
  struct Item {
    std::string text;
    ExprP expr;  // when set, the item prints this expression
  };
  std::vector<Item> items;
  void exec(Ctx& c, std::string& out) const override;
};

struct IfStmt : Stmt {
  std::vector<std::pair<ExprP, Body>> branches;  // if and elifs
  std::vector<int> branch_lines;
  Body else_;
  void exec(Ctx& c, std::string& out) const override;
};

struct ForStmt : Stmt {
  Target target;
  ExprP iter;
  ExprP test;  // `{% for x in xs if test %}`, may be null
  bool recursive = false;
  Body body, else_;
  const Expr* items_of = nullptr;  // X when iterating `X.items()`
  // Names that start out undefined in the body, the else branch and the
  // loop condition (see scope.cpp).
  std::vector<int> body_undefined, else_undefined, test_undefined;
  void exec(Ctx& c, std::string& out) const override;
  void run(Ctx& c, const Value& seq, std::string& out, int depth0) const;
  void run_pairs(Ctx& c, const Value& map, std::string& out) const;
};

struct AssignStmt : Stmt {
  Target target;
  ExprP value;
  void exec(Ctx& c, std::string& out) const override;
};

struct AssignBlockStmt : Stmt {
  Target target;
  ExprP filter;  // a FilterExpr chain whose innermost input is the body, or null
  Body body;
  std::vector<int> undefined;
  void exec(Ctx& c, std::string& out) const override;
};

struct MacroDef {
  std::string name;
  std::vector<int> params;
  std::vector<std::string> param_names;
  std::vector<ExprP> defaults;  // for the last params
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
  bool explicit_caller = false;
  Body body;
  std::vector<int> undefined;
};

struct MacroStmt : Stmt {
  int sym = 0;
  MacroDef def;
  void exec(Ctx& c, std::string& out) const override;
};

struct CallBlockStmt : Stmt {
  std::unique_ptr<CallExpr> call;
  MacroDef def;  // the body, as the macro `caller`
  void exec(Ctx& c, std::string& out) const override;
};

struct FilterBlockStmt : Stmt {
  ExprP filter;
  Body body;
  std::vector<int> undefined;
  void exec(Ctx& c, std::string& out) const override;
};

struct WithStmt : Stmt {
  std::vector<std::pair<Target, ExprP>> assigns;
  Body body;
  std::vector<int> undefined;
  void exec(Ctx& c, std::string& out) const override;
};

struct ScopeStmt : Stmt {  // `{% block %}`: its body in a scope of its own
  Body body;
  bool scoped = false;  // sees the variables of the scopes around it
  std::vector<int> undefined;
  void exec(Ctx& c, std::string& out) const override;
};

// ---- The parsed template ----

struct Program {
  std::string name;
  Body body;
  std::vector<std::string> symbols;
  std::unordered_map<std::string, int> symbol_ids;
  std::vector<Value> undefined_by_symbol;  // "'x' is undefined"
  std::vector<int> root_undefined;         // names that start out undefined (scope.cpp)
  int loop_sym = -1, caller_sym = -1, varargs_sym = -1, kwargs_sym = -1;
  std::size_t source_size = 0;
  mutable std::atomic<std::size_t> last_output_size{0};  // a hint for the next render's buffer

  int symbol(const std::string& name);
};

std::unique_ptr<Program> parse_program(std::string_view source, std::string name);
void analyze_scopes(Program& p);
std::string render_program(const Program& p, const Value& variables);
// As render_program, handing the text to `sink` in pieces.
void render_program_to(const Program& p, const Value& variables, const std::function<void(std::string_view)>& sink);

}  // namespace zandrel::tmpl::detail
