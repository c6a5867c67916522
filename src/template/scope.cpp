// Which names start out undefined in each scope.
//
// The reference language decides scoping when it compiles a template: in
// each scope (the template, a loop body, a macro, a captured block, ...) a
// name whose first appearance in that scope's own statements is an
// assignment is local from the start of the scope, and reads before the
// assignment give an undefined value instead of an outer or template
// variable, unless an enclosing scope mentions the name. For example,
// `{% set a %}{{ a }}{% endset %}` never sees a template variable `a`.
// This pass repeats that analysis, in the reference's order of visiting
// nodes, and records those names on the nodes that open scopes; the
// renderer binds them to undefined values when it enters the scope.
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "template/ast.hpp"

namespace zandrel::tmpl::detail {

namespace {

enum class Load : std::uint8_t { Param, Resolve, Alias, Undefined };

struct Syms {
  const Syms* parent = nullptr;
  std::unordered_map<int, Load> refs;
  std::vector<int> order;  // names in the order they got a reference
  std::unordered_set<int> stores;

  explicit Syms(const Syms* p) : parent(p) {}

  bool find_ref(int n) const {
    for (const Syms* s = this; s; s = s->parent)
      if (s->refs.count(n)) return true;
    return false;
  }
  void define(int n, Load l) {
    if (!refs.count(n)) order.push_back(n);
    refs[n] = l;
  }
  void store(int n) {
    stores.insert(n);
    if (!refs.count(n)) define(n, parent && parent->find_ref(n) ? Load::Alias : Load::Undefined);
  }
  void param(int n) {
    stores.insert(n);
    define(n, Load::Param);
  }
  void load(int n) {
    if (!find_ref(n)) define(n, Load::Resolve);
  }
  // After the branches of an `if`: a name assigned in some branches only
  // reads through to the enclosing value.
  void branch_update(std::vector<Syms>& branches) {
    std::unordered_map<int, std::size_t> counts;
    std::vector<int> counted;
    for (const Syms& b : branches)
      for (int t : b.order) {
        if (!b.stores.count(t) || stores.count(t)) continue;
        if (!counts.count(t)) counted.push_back(t);
        ++counts[t];
      }
    for (const Syms& b : branches) {
      for (int n : b.order) define(n, b.refs.at(n));
      stores.insert(b.stores.begin(), b.stores.end());
    }
    for (int n : counted) {
      if (counts[n] == branches.size()) continue;
      refs[n] = parent && parent->find_ref(n) ? Load::Alias : Load::Resolve;
    }
  }
  std::vector<int> undefined() const {
    std::vector<int> out;
    for (int n : order)
      if (refs.at(n) == Load::Undefined) out.push_back(n);
    return out;
  }
};

class Analyzer {
public:
  explicit Analyzer(Program& p) : prog_(p) {}

  void run() {
    Syms root(nullptr);
    for (const StmtP& s : prog_.body) visit(*s, root);
    prog_.root_undefined = root.undefined();
    inner_frames(prog_.body, root);
  }

private:
  Program& prog_;

  // ---- one scope's own statements ----

  void expr(const Expr* e, Syms& s) {
    if (!e) return;
    if (auto* n = dynamic_cast<const NameExpr*>(e)) {
      s.load(n->sym);
      return;
    }
    e->children([&](const Expr& child) { expr(&child, s); });
  }

  void store_target(const Target& t, Syms& s, bool as_param) {
    if (!t.items.empty() || t.sym < 0) {
      for (const Target& item : t.items) store_target(item, s, as_param);
      return;
    }
    if (!t.attr.empty()) {
      s.load(t.sym);  // ns.attr reads the namespace
    } else if (as_param) {
      s.param(t.sym);
    } else {
      s.store(t.sym);
    }
  }

  void visit_if(const IfStmt& st, std::size_t first, bool with_else, Syms& s) {
    expr(st.branches[first].first.get(), s);
    std::vector<Syms> branches(3, s);
    for (const StmtP& x : st.branches[first].second) visit(*x, branches[0]);
    if (first == 0)
      for (std::size_t k = 1; k < st.branches.size(); ++k) visit_if(st, k, false, branches[1]);
    if (with_else)
      for (const StmtP& x : st.else_) visit(*x, branches[2]);
    s.branch_update(branches);
  }

  void visit(const Stmt& st, Syms& s) {
    if (auto* o = dynamic_cast<const OutputStmt*>(&st)) {
      for (const auto& item : o->items) expr(item.expr.get(), s);
    } else if (auto* i = dynamic_cast<const IfStmt*>(&st)) {
      visit_if(*i, 0, true, s);
    } else if (auto* f = dynamic_cast<const ForStmt*>(&st)) {
      expr(f->iter.get(), s);
    } else if (auto* a = dynamic_cast<const AssignStmt*>(&st)) {
      expr(a->value.get(), s);
      store_target(a->target, s, false);
    } else if (auto* ab = dynamic_cast<const AssignBlockStmt*>(&st)) {
      store_target(ab->target, s, false);
    } else if (auto* m = dynamic_cast<const MacroStmt*>(&st)) {
      s.store(m->sym);
    } else if (auto* cb = dynamic_cast<const CallBlockStmt*>(&st)) {
      expr(cb->call.get(), s);
    } else if (auto* fb = dynamic_cast<const FilterBlockStmt*>(&st)) {
      expr(fb->filter.get(), s);
    } else if (auto* w = dynamic_cast<const WithStmt*>(&st)) {
      for (const auto& kv : w->assigns) expr(kv.second.get(), s);
    }
  }

  // ---- the scopes nested in a scope's statements ----

  void frame(const Body& body, const Syms* parent, std::vector<int>& undefined,
             const std::function<void(Syms&)>& before = {}, const std::function<void(Syms&)>& after = {}) {
    Syms s(parent);
    if (before) before(s);
    for (const StmtP& x : body) visit(*x, s);
    if (after) after(s);
    undefined = s.undefined();
    inner_frames(body, s);
  }

  void macro_frame(MacroDef& def, const Syms& parent) {
    frame(
        def.body, &parent, def.undefined,
        [&](Syms& s) {
          for (int p : def.params) s.param(p);
          for (const ExprP& d : def.defaults) expr(d.get(), s);
        },
        [&](Syms& s) {
          if (def.uses_caller) s.param(prog_.caller_sym);
          if (def.uses_kwargs) s.param(prog_.kwargs_sym);
          if (def.uses_varargs) s.param(prog_.varargs_sym);
        });
  }

  void inner_frames(const Body& body, const Syms& s) {
    for (const StmtP& x : body) inner(*x, s);
  }

  void inner(Stmt& st, const Syms& s) {
    if (auto* i = dynamic_cast<IfStmt*>(&st)) {
      for (auto& branch : i->branches) inner_frames(branch.second, s);
      inner_frames(i->else_, s);
    } else if (auto* f = dynamic_cast<ForStmt*>(&st)) {
      frame(f->body, &s, f->body_undefined, [&](Syms& b) {
        store_target(f->target, b, true);
        b.param(prog_.loop_sym);
      });
      frame(f->else_, &s, f->else_undefined);
      if (f->test) {
        Syms t(&s);
        store_target(f->target, t, true);
        expr(f->test.get(), t);
        f->test_undefined = t.undefined();
      }
    } else if (auto* m = dynamic_cast<MacroStmt*>(&st)) {
      macro_frame(m->def, s);
    } else if (auto* cb = dynamic_cast<CallBlockStmt*>(&st)) {
      macro_frame(cb->def, s);
    } else if (auto* ab = dynamic_cast<AssignBlockStmt*>(&st)) {
      frame(ab->body, &s, ab->undefined);
    } else if (auto* fb = dynamic_cast<FilterBlockStmt*>(&st)) {
      frame(fb->body, &s, fb->undefined, {}, [&](Syms& b) { expr(fb->filter.get(), b); });
    } else if (auto* w = dynamic_cast<WithStmt*>(&st)) {
      frame(w->body, &s, w->undefined, [&](Syms& b) {
        for (const auto& kv : w->assigns) store_target(kv.first, b, true);
      });
    } else if (auto* sc = dynamic_cast<ScopeStmt*>(&st)) {
      // A block is compiled as a function of its own: no enclosing scope.
      frame(sc->body, nullptr, sc->undefined);
    }
  }
};

}  // namespace

void analyze_scopes(Program& p) { Analyzer(p).run(); }

}  // namespace zandrel::tmpl::detail
