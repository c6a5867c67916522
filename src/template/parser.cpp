// The template parser. It follows the grammar of the reference template
// language closely, including the order in which it reports problems and
// the wording of its messages, so that a broken template is reported at the
// same line users see in other tools.
#include <set>

#include "utils/text.hpp"
#include "template/ast.hpp"
#include "template/lexer.hpp"

namespace zandrel::tmpl::detail {

// Declared here and consulted by parse_subscript, which stores its answer for each `.name`
// attribute in the node's map_method flag.
bool is_map_method_name(std::string_view name);

// Precomputes the arguments of a call whose arguments are all literals. If there is no `*args` or
// `**kwargs` and every positional and keyword argument is a ConstExpr, their values are copied
// into const_args and constant is set. Otherwise it returns early and leaves both untouched. For
// example, `f(1, x=2)` becomes constant, but `f(1, y)` does not. parse_call_args calls it once,
// after the closing parenthesis.
void ArgList::prepare() {
  if (dyn_args || dyn_kwargs) return;
  for (const ExprP& e : args)
    if (!dynamic_cast<const ConstExpr*>(e.get())) return;
  for (const auto& kv : kwargs)
    if (!dynamic_cast<const ConstExpr*>(kv.second.get())) return;
  for (const ExprP& e : args) const_args.args.push_back(static_cast<const ConstExpr&>(*e).v);
  for (const auto& [k, e] : kwargs) const_args.kwargs.emplace_back(k, static_cast<const ConstExpr&>(*e).v);
  constant = true;
}

// Interns a name. A name seen before gets its existing id back. A new name gets the next index
// into symbols, and undefined_by_symbol receives a prebuilt undefined value whose message names
// it. The two vectors therefore stay index-aligned, and every id has an undefined value ready
// before evaluation.
int Program::symbol(const std::string& n) {
  auto it = symbol_ids.find(n);
  if (it != symbol_ids.end()) return it->second;
  int id = static_cast<int>(symbols.size());
  symbols.push_back(n);
  symbol_ids.emplace(n, id);
  std::string msg;
  msg += quoted_literal(n);
  msg += " is undefined";
  undefined_by_symbol.push_back(Access::make_undefined(std::move(msg)));
  return id;
}

namespace {

// Thrown inside the parser with the line to report. parse_program turns it into a TemplateError
// that also carries the template name.
struct SyntaxError {
  int line;
  std::string message;
};

// A token test: a type, or a name with a given text ("name:endfor").
struct Want {
  // When name is null, any token of this type matches; otherwise the token's text must equal name
  // as well.
  T type;
  const char* name = nullptr;
};

// A Want with a name is shown by that name; otherwise by the description of its token kind.
std::string want_text(const Want& w) { return w.name ? std::string(w.name) : describe(w.type); }

// A recursive-descent parser over the token vector. It keeps a cursor, the stacks of open tags and
// their end tags for messages, and the deferred unknown-name checks.
class Parser {
public:
  // The lexer's header promises at least one token. A list that starts with Error is reported
  // here, because next() only checks the token it moves onto.
  Parser(Program& prog, std::string_view source) : prog_(prog), toks_(tokenize(source)) {
    if (toks_[0].type == T::Error) throw SyntaxError{toks_[0].line, toks_[0].text};
  }

  // Deferred failures are thrown only after the whole template has parsed, so any syntax error
  // raised during parsing wins. Among deferred failures, the first non-soft one in recording order
  // is reported.
  Body parse() {
    Body body = subparse(nullptr);
    for (const Deferred& d : deferred_)
      if (!d.soft) throw SyntaxError{d.line, d.message};
    return body;
  }

private:
  // The program being built. Symbols are interned into it as names are met.
  Program& prog_;
  // Never modified after construction, so references returned by cur() and next() stay valid.
  std::vector<Token> toks_;
  std::size_t i_ = 0;
  // Names of the tags whose statements are being parsed, innermost last. Only failure messages use
  // it.
  std::vector<std::string> tag_stack_;
  // One entry per open body: the end tags that would close it. Messages list them.
  std::vector<std::vector<Want>> end_stack_;

  // Checks done after parsing: unknown filters and tests fail the template
  // unless they sit in a condition's branch ("soft"), where they fail only
  // when evaluated.
  struct Deferred {
    // The line the failure is reported at if it stays fatal.
    int line;
    std::string message;
    // Set when the check was recorded inside an if statement or a conditional expression. parse()
    // skips soft entries.
    bool soft;
  };
  std::vector<Deferred> deferred_;
  // True while parsing an if statement's tests and branch bodies. The value current at each
  // unknown filter or test is copied into its Deferred entry.
  bool soft_ = false;
  // Pointers to the used-name sets of the macro and call bodies being parsed, outermost first.
  // Every name expression is added to all of them.
  std::vector<std::set<std::string>*> name_scopes_;  // names used in open macro bodies

  // Nesting limits, so that a pathological template fails instead of
  // exhausting the stack (the reference stops even earlier, at its
  // interpreter's recursion limit).
  static constexpr int kMaxNesting = 250;
  // Two independent counters, so deep expressions and deep blocks are limited separately.
  int expr_depth_ = 0, block_depth_ = 0;
  // An RAII guard that counts one nesting level for its lifetime.
  struct Nest {
    int& depth;
    Nest(Parser& p, int& d, const char* what) : depth(d) {
      if (++depth > kMaxNesting) {
        // Undone by hand because the constructor throws, so the destructor never runs for this
        // guard.
        --depth;
        p.fail(std::string(what) + " nested more than " + std::to_string(kMaxNesting) + " levels deep");
      }
    }
    ~Nest() { --depth; }
  };

  // ---- token stream ----

  const Token& cur() const { return toks_[i_]; }
  // Returns the current token and advances, but never moves past Eof or Error, so repeated calls
  // at the end keep returning the end token. Stepping onto an Error token throws that lexer
  // message at once.
  const Token& next() {
    const Token& t = toks_[i_];
    if (t.type != T::Eof && t.type != T::Error) {
      ++i_;
      if (toks_[i_].type == T::Error) throw SyntaxError{toks_[i_].line, toks_[i_].text};
    }
    return t;
  }
  // Peeks one token ahead. At Eof or Error it returns the current token, so it never reads beyond
  // the vector.
  const Token& look() const {
    if (cur().type == T::Eof || cur().type == T::Error) return cur();
    return toks_[i_ + 1];
  }
  static bool test(const Token& t, const Want& w) {
    if (t.type != w.type) return false;
    return !w.name || t.text == w.name;
  }
  bool test(const Want& w) const { return test(cur(), w); }
  bool test_name(const char* name) const { return test(Want{T::Name, name}); }
  // Consumes the token only when it matches; the result tells the caller whether it did.
  bool skip_if(const Want& w) {
    if (!test(w)) return false;
    next();
    return true;
  }
  bool skip_name(const char* name) { return skip_if(Want{T::Name, name}); }

  // Without an explicit line, the failure is reported at the current token.
  [[noreturn]] void fail(std::string msg, int line = -1) {
    throw SyntaxError{line < 0 ? cur().line : line, std::move(msg)};
  }

  // Returns the consumed token. Running out of input gets its own "unexpected end of template"
  // wording instead of naming the Eof token.
  const Token& expect(const Want& w) {
    if (!test(w)) {
      std::string what = want_text(w);
      if (cur().type == T::Eof) fail("unexpected end of template, expected " + quoted_literal(what) + ".");
      fail("expected token " + quoted_literal(what) + ", got " + quoted_literal(describe(cur())));
    }
    return next();
  }
  const Token& expect(T type) { return expect(Want{type}); }

  // ---- failures at block level ----

  [[noreturn]] void fail_ut_eof(const std::string* name, const std::vector<std::vector<Want>>& stack, int line) {
    // Every end tag that any open body accepts. It decides whether an unknown tag is really a
    // misplaced end tag.
    std::set<std::string> expected;
    for (const auto& ws : stack)
      for (const Want& w : ws) expected.insert(want_text(w));
    // Only the innermost body's end tags are listed as what the engine is looking for, joined with
    // "or".
    std::string looking;
    if (!stack.empty()) {
      for (const Want& w : stack.back()) {
        if (!looking.empty()) looking += " or ";
        looking += quoted_literal(want_text(w));
      }
    }
    // A null name means input ran out; otherwise an unrecognised tag name was met.
    std::string msg = name ? "Encountered unknown tag " + quoted_literal(*name) + "." : "Unexpected end of template.";
    if (!looking.empty()) {
      // For example, in `{% for x in y %}{% if x %}{% endfor %}` the if body only stops at elif,
      // else or endif, so `endfor` reaches parse_statement as an unknown tag. Since the for body
      // expects it, the message reports a nesting mistake and says the engine is looking for
      // 'elif' or 'else' or 'endif'.
      if (name && expected.count(*name))
        msg += " You probably made a nesting mistake. The template engine is expecting this tag, but currently "
               "looking for " +
               looking + ".";
      else
        msg += " The template engine was looking for the following tags: " + looking + ".";
    }
    // By this point the unknown tag's own name has been popped, so the innermost entry is the
    // enclosing block (`if` in the example above).
    if (!tag_stack_.empty()) msg += " The innermost block that needs to be closed is " + quoted_literal(tag_stack_.back()) + ".";
    fail(msg, line);
  }

  // subparse has already popped its end tokens when it stops at Eof, so they are appended to a
  // copy of the stack to appear in the message.
  [[noreturn]] void fail_eof(const std::vector<Want>* end_tokens, int line = -1) {
    auto stack = end_stack_;
    if (end_tokens) stack.push_back(*end_tokens);
    fail_ut_eof(nullptr, stack, line);
  }

  // ---- statements ----

  Body subparse(const std::vector<Want>* end_tokens) {
    // Consecutive text and `{{ }}` items are gathered into a single OutputStmt. It is flushed
    // whenever a `{% %}` tag starts, so statements and output keep their order.
    Body body;
    std::unique_ptr<OutputStmt> out;
    // Pushed for the duration of this body. Both the end-tag return and the Eof exit pop it again.
    if (end_tokens) end_stack_.push_back(*end_tokens);
    auto flush = [&] {
      if (out) body.push_back(std::move(out));
      out.reset();
    };
    auto output = [&](int line) -> OutputStmt& {
      if (!out) {
        out = std::make_unique<OutputStmt>();
        out->line = line;
      }
      return *out;
    };
    // Exits only at Eof or, for a nested body, at one of its end tags.
    while (cur().type != T::Eof) {
      const Token& t = cur();
      if (t.type == T::Data) {
        output(t.line).items.push_back({t.text, nullptr});
        next();
      } else if (t.type == T::VarBegin) {
        int line = t.line;
        next();
        ExprP e = parse_tuple(false, true, {}, false);
        expect(T::VarEnd);
        output(line).items.push_back({{}, std::move(e)});
      } else if (t.type == T::BlockBegin) {
        flush();
        next();
        // The end-tag test happens after `{%` is consumed, so the caller finds the cursor on the
        // end tag's name. It either drops it or reads it with next() to learn which tag ended the
        // body.
        if (end_tokens) {
          for (const Want& w : *end_tokens)
            if (test(w)) {
              end_stack_.pop_back();
              return body;
            }
        }
        // Each statement consumes its tag's contents; the closing `%}` is required right after.
        body.push_back(parse_statement());
        expect(T::BlockEnd);
      } else {
        // Any token other than text, `{{` or `{%` at statement level stops parsing.
        fail("internal parsing error");
      }
    }
    // Trailing output after the last tag belongs to this body too.
    flush();
    if (end_tokens) end_stack_.pop_back();
    return body;
  }

  // Allows an optional colon before `%}`. When subparse stopped at end of input instead of an end
  // tag, the missing end tag is reported. With drop_needle the end tag's name is consumed;
  // otherwise the caller reads it to choose the next branch.
  Body parse_statements(const std::vector<Want>& end_tokens, bool drop_needle) {
    skip_if(Want{T::Colon});
    expect(T::BlockEnd);
    Body result = subparse(&end_tokens);
    if (cur().type == T::Eof) fail_eof(&end_tokens);
    if (drop_needle) next();
    return result;
  }

  // Parses a body in a scope of its own, where unknown filters fail the
  // template again.
  Body parse_inner(const std::vector<Want>& end_tokens, bool drop_needle) {
    // The previous softness is restored afterwards, so an if statement around this body keeps its
    // own soft checks.
    bool saved = soft_;
    soft_ = false;
    Body b = parse_statements(end_tokens, drop_needle);
    soft_ = saved;
    return b;
  }

  // Each tag counts as one level of block nesting. Its name stays on tag_stack_ while its
  // statement is parsed, for use in messages.
  StmtP parse_statement() {
    Nest nest(*this, block_depth_, "blocks");
    const Token& tok = cur();
    if (tok.type != T::Name) fail("tag name expected", tok.line);
    std::string name = tok.text;
    int line = tok.line;
    tag_stack_.push_back(name);
    StmtP result;
    if (name == "for")
      result = parse_for();
    else if (name == "if")
      result = parse_if();
    else if (name == "set")
      result = parse_set();
    else if (name == "macro")
      result = parse_macro();
    else if (name == "call")
      result = parse_call_block();
    else if (name == "filter")
      result = parse_filter_block();
    else if (name == "with")
      result = parse_with();
    else if (name == "block")
      result = parse_block();
    else if (name == "print")
      result = parse_print();
    else if (name == "extends" || name == "include" || name == "import" || name == "from")
      fail("The '" + name + "' tag is not supported: templates are rendered on their own, without other templates.",
           line);
    else if (name == "autoescape")
      fail("The 'autoescape' tag is not supported: output is never escaped.", line);
    else {
      // Popped first so the message names the enclosing block, not the unknown tag.
      tag_stack_.pop_back();
      fail_ut_eof(&name, end_stack_, line);
    }
    tag_stack_.pop_back();
    return result;
  }

  StmtP parse_for() {
    auto node = std::make_unique<ForStmt>();
    node->line = expect(Want{T::Name, "for"}).line;
    // The target parse stops at `in`, so `for a, b in x` yields a two-name tuple target.
    node->target = parse_assign_target(true, false, {Want{T::Name, "in"}}, false);
    check_loop_target(node->target);
    expect(Want{T::Name, "in"});
    // The iterable stops before `recursive`, which is read as a flag further on.
    node->iter = parse_tuple(false, false, {Want{T::Name, "recursive"}}, false);
    // Recognises `obj.items()` with no arguments of any kind and remembers obj in items_of. That
    // pointer does not own the node; it points into the tree still held by iter.
    if (auto* call = dynamic_cast<const CallExpr*>(node->iter.get())) {
      auto* attr = dynamic_cast<const GetattrExpr*>(call->fn.get());
      if (attr && attr->name == "items" && call->a.args.empty() && call->a.kwargs.empty() && !call->a.dyn_args &&
          !call->a.dyn_kwargs)
        node->items_of = attr->obj.get();
    }
    // The loop filter `for x in y if cond` is parsed non-soft, so an unknown filter there fails
    // the template even inside an if statement.
    if (skip_name("if")) {
      bool saved = soft_;
      soft_ = false;
      node->test = parse_expression(true);
      soft_ = saved;
    }
    node->recursive = skip_name("recursive");
    // The body ends at endfor or else. next() then consumes that name, and an else body must
    // itself end at endfor.
    node->body = parse_inner({Want{T::Name, "endfor"}, Want{T::Name, "else"}}, false);
    if (next().text != "endfor") node->else_ = parse_inner({Want{T::Name, "endfor"}}, true);
    return node;
  }

  // Walks tuple targets recursively. Assigning to the `loop` symbol is recorded as a non-soft
  // deferred failure, so it fails the template once parsing succeeds.
  void check_loop_target(const Target& t) {
    if (t.sym >= 0 && t.attr.empty() && t.sym == prog_.loop_sym)
      deferred_.push_back({t.line, "Can't assign to special loop variable in for-loop target", false});
    for (const Target& item : t.items) check_loop_target(item);
  }

  // Softness covers the tests and every branch body. The bodies go through parse_statements rather
  // than parse_inner, so they stay soft.
  StmtP parse_if() {
    auto node = std::make_unique<IfStmt>();
    node->line = expect(Want{T::Name, "if"}).line;
    bool saved = soft_;
    soft_ = true;
    int line = node->line;
    while (true) {
      ExprP test = parse_tuple(false, false, {}, false);
      // Each branch body stops at the next elif, else or endif, left unconsumed for the next()
      // below.
      Body body = parse_statements({Want{T::Name, "elif"}, Want{T::Name, "else"}, Want{T::Name, "endif"}}, false);
      node->branches.emplace_back(std::move(test), std::move(body));
      // Parallel to branches: the line of the `if` for the first branch, and of the token after
      // `elif` for later ones.
      node->branch_lines.push_back(line);
      const Token& tok = next();
      if (tok.text == "elif") {
        line = cur().line;
        continue;
      }
      if (tok.text == "else") node->else_ = parse_statements({Want{T::Name, "endif"}}, true);
      break;
    }
    soft_ = saved;
    return node;
  }

  // `{% set x = value %}` becomes an AssignStmt; any other token after the target makes it a block
  // set ending at endset. Targets may take the `ns.attr` form.
  StmtP parse_set() {
    int line = next().line;
    Target target = parse_assign_target(true, false, {}, true);
    if (skip_if(Want{T::Assign})) {
      auto node = std::make_unique<AssignStmt>();
      node->line = line;
      node->target = std::move(target);
      node->value = parse_tuple(false, true, {}, false);
      return node;
    }
    auto node = std::make_unique<AssignBlockStmt>();
    node->line = line;
    node->target = std::move(target);
    bool saved = soft_;
    soft_ = false;
    // Filters for a block set must each start with a pipe, as in `{% set x | upper %}`. The
    // chain's innermost operand is null, and with no pipe the filter is null.
    node->filter = parse_filter(nullptr, false);
    soft_ = saved;
    node->body = parse_inner({Want{T::Name, "endset"}}, true);
    return node;
  }

  // Reads comma-separated `target = expression` pairs up to `%}`. An empty list is accepted.
  StmtP parse_with() {
    auto node = std::make_unique<WithStmt>();
    node->line = next().line;
    while (cur().type != T::BlockEnd) {
      if (!node->assigns.empty()) expect(T::Comma);
      Target target = parse_assign_target(true, false, {}, false);
      expect(T::Assign);
      node->assigns.emplace_back(std::move(target), parse_expression(true));
    }
    node->body = parse_inner({Want{T::Name, "endwith"}}, true);
    return node;
  }

  // The block name is read but not stored. Only the scoped flag and the body reach the node.
  StmtP parse_block() {
    auto node = std::make_unique<ScopeStmt>();
    node->line = next().line;
    std::string name = expect(T::Name).text;
    node->scoped = skip_name("scoped");
    bool required = skip_name("required");
    // For `{% block my-name %}` the name reads as `my` and a minus follows, which triggers this
    // message.
    if (cur().type == T::Sub)
      fail("Block names have to be valid identifiers and may not contain hyphens, use an underscore instead.");
    node->body = parse_inner({Want{T::Name, "endblock"}}, true);
    // A required block may hold only output statements made of whitespace text. Any expression,
    // non-blank text or other statement fails.
    if (required) {
      for (const StmtP& s : node->body) {
        auto* o = dynamic_cast<OutputStmt*>(s.get());
        bool blank = o != nullptr;
        if (o)
          for (const auto& item : o->items)
            if (item.expr || trim(item.text) != "") blank = false;
        if (!blank) fail("Required blocks can only contain comments or whitespace");
      }
    }
    std::string end_name = name;
    // Allows the block name to be repeated after endblock, as in `{% endblock content %}`.
    skip_if(Want{T::Name, end_name.c_str()});
    return node;
  }

  // Parses `(a, b=1, ...)`. Defaults line up with the trailing parameters. In `(a, b=1, c)` the
  // missing default for c fails at once, and each parameter name is interned as a symbol.
  void parse_signature(MacroDef& def) {
    expect(T::LParen);
    while (cur().type != T::RParen) {
      if (!def.params.empty()) expect(T::Comma);
      const Token& tok = expect(T::Name);
      std::string pname = tok.text;
      if (skip_if(Want{T::Assign})) {
        def.defaults.push_back(parse_expression(true));
      } else if (!def.defaults.empty()) {
        fail("non-default argument follows default argument");
      }
      def.params.push_back(prog_.symbol(pname));
      def.param_names.push_back(pname);
    }
    expect(T::RParen);
  }

  // The set gathers every name referenced in the body, including those inside nested macros.
  // Afterwards they are merged into all still-open outer scopes, so an outer macro also sees names
  // used only by an inner one.
  void parse_macro_body(MacroDef& def, const char* end_tag, int line) {
    std::set<std::string> used;
    name_scopes_.push_back(&used);
    def.body = parse_inner({Want{T::Name, end_tag}}, true);
    name_scopes_.pop_back();
    for (const std::string& n : used)
      for (auto* scope : name_scopes_) scope->insert(n);
    bool has = [&] {
      for (const auto& p : def.param_names)
        if (p == "caller") return true;
      return false;
    }();
    def.explicit_caller = has;
    // A macro uses caller when its body refers to that name at all, whether or not it is a
    // parameter.
    def.uses_caller = used.count("caller") > 0;
    if (def.uses_caller && has) {
      // An explicit `caller` parameter must have a default.
      std::size_t idx = 0;
      for (; idx < def.param_names.size(); ++idx)
        if (def.param_names[idx] == "caller") break;
      // Defaults belong to the last parameters. With params (a, caller, b=1), size 3 and one
      // default give first_default 2. caller at index 1 is below that, so a non-soft failure is
      // recorded.
      std::size_t first_default = def.param_names.size() - def.defaults.size();
      if (idx < first_default)
        deferred_.push_back({line,
                             "When defining macros or call blocks the special \"caller\" argument must be omitted "
                             "or be given a default.",
                             false});
    }
    auto declared = [&](const char* n) {
      for (const auto& p : def.param_names)
        if (p == n) return true;
      return false;
    };
    // varargs and kwargs are implicit only when referenced in the body and not declared as
    // parameters.
    def.uses_varargs = used.count("varargs") > 0 && !declared("varargs");
    def.uses_kwargs = used.count("kwargs") > 0 && !declared("kwargs");
  }

  StmtP parse_macro() {
    auto node = std::make_unique<MacroStmt>();
    node->line = next().line;
    const Token& tok = expect(T::Name);
    node->def.name = tok.text;
    // The macro name is interned, so the statement can bind it by symbol id.
    node->sym = prog_.symbol(tok.text);
    bool saved = soft_;
    // Default values in the signature are parsed non-soft, so an unknown filter there fails the
    // template even inside an if statement.
    soft_ = false;
    parse_signature(node->def);
    soft_ = saved;
    parse_macro_body(node->def, "endmacro", node->line);
    return node;
  }

  // The body becomes a macro named `caller`. An optional `(params)` signature comes before the
  // call expression, as in `{% call(x) m() %}`.
  StmtP parse_call_block() {
    auto node = std::make_unique<CallBlockStmt>();
    node->line = next().line;
    node->def.name = "caller";
    if (cur().type == T::LParen) parse_signature(node->def);
    ExprP call = parse_expression(true);
    auto* c = dynamic_cast<CallExpr*>(call.get());
    if (!c) fail("expected call", node->line);
    // Ownership moves from the generic expression pointer to node->call, which is typed for calls.
    // It is released first, so the node is owned by exactly one pointer.
    call.release();
    node->call.reset(c);
    parse_macro_body(node->def, "endcall", node->line);
    return node;
  }

  StmtP parse_filter_block() {
    auto node = std::make_unique<FilterBlockStmt>();
    node->line = next().line;
    bool saved = soft_;
    soft_ = false;
    // start_inline lets the first filter name appear without a pipe, as in `{% filter upper | trim
    // %}`. Unknown filters here are never soft.
    node->filter = parse_filter(nullptr, true);
    soft_ = saved;
    node->body = parse_inner({Want{T::Name, "endfilter"}}, true);
    return node;
  }

  // `{% print a, b %}` yields one OutputStmt with an expression item per argument.
  StmtP parse_print() {
    auto node = std::make_unique<OutputStmt>();
    node->line = next().line;
    while (cur().type != T::BlockEnd) {
      if (!node->items.empty()) expect(T::Comma);
      node->items.push_back({{}, parse_expression(true)});
    }
    return node;
  }

  // ---- assignment targets ----

  Target to_target(const Expr& e) {
    // Only bare names and tuples of targets are assignable; tuples are converted recursively. A
    // bracketed list or any other expression fails, naming its node kind.
    Target t;
    t.line = e.line;
    if (auto* n = dynamic_cast<const NameExpr*>(&e)) {
      t.sym = n->sym;
      return t;
    }
    if (auto* l = dynamic_cast<const ListExpr*>(&e); l && l->tuple) {
      for (const ExprP& item : l->items) t.items.push_back(to_target(*item));
      return t;
    }
    fail(std::string("can't assign to ") + quoted_literal(e.node_name()), e.line);
  }

  // With with_namespace and a dot after the first name, the target is `name.attr`: sym is the name
  // and attr the attribute. Otherwise a tuple or single primary is parsed and converted.
  Target parse_assign_target(bool with_tuple, bool name_only, const std::vector<Want>& extra_end,
                             bool with_namespace) {
    if (with_namespace && look().type == T::Dot) {
      const Token& tok = expect(T::Name);
      Target t;
      t.line = tok.line;
      t.sym = prog_.symbol(tok.text);
      next();
      t.attr = expect(T::Name).text;
      return t;
    }
    if (name_only) {
      const Token& tok = expect(T::Name);
      Target t;
      t.line = tok.line;
      t.sym = prog_.symbol(tok.text);
      return t;
    }
    // Tuples here are "simplified": each item is a single primary, so `a, b = ...` stops before
    // `=`.
    ExprP e = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
    return to_target(*e);
  }

  // ---- expressions ----

  // Evaluation recurses along the expression tree: a tree deeper than this
  // (a chain of thousands of operators) fails to parse instead of
  // exhausting the stack when rendered.
  static constexpr int kMaxTreeDepth = 1000;
  // A node's depth is one more than its deepest child. Loops such as the one for `+` build long
  // left-leaning chains without recursing, so Nest cannot see them; this tree-depth check stops
  // them at 1000.
  void deepen(Expr& n, int child_depth) {
    n.depth = std::max(n.depth, child_depth + 1);
    if (n.depth > kMaxTreeDepth) fail("expression is too deeply nested or too long", n.line);
  }
  void deepen(Expr& n, const ExprP& child) {
    if (child) deepen(n, child->depth);
  }
  void deepen(Expr& n, const std::vector<ExprP>& children) {
    for (const ExprP& c : children) deepen(n, c);
  }
  void deepen(Expr& n, const ArgList& a) {
    deepen(n, a.args);
    for (const auto& kv : a.kwargs) deepen(n, kv.second);
    deepen(n, a.dyn_args);
    deepen(n, a.dyn_kwargs);
  }

  template <class N>
  std::unique_ptr<N> make(int line) {
    auto n = std::make_unique<N>();
    n->line = line;
    return n;
  }

  // Without the conditional form, trailing `if` words are left for the caller, as in for-loop
  // filters and `x if y` tests.
  ExprP parse_expression(bool with_condexpr) { return with_condexpr ? parse_condexpr() : parse_or(); }

  // Handles `a if b else c`. The else part recurses, so `a if b else c if d else e` nests to the
  // right. With no else, `no` stays null.
  ExprP parse_condexpr() {
    Nest nest(*this, expr_depth_, "expressions");
    int line = cur().line;
    // Deferred checks recorded from here on, including those in the value parsed before `if`,
    // become soft once a conditional wraps them.
    std::size_t mark = deferred_.size();
    ExprP expr1 = parse_or();
    while (skip_name("if")) {
      ExprP expr2 = parse_or();
      ExprP expr3;
      if (skip_name("else")) expr3 = parse_condexpr();
      auto n = make<CondExpr>(line);
      n->test = std::move(expr2);
      n->yes = std::move(expr1);
      n->no = std::move(expr3);
      deepen(*n, n->test);
      deepen(*n, n->yes);
      deepen(*n, n->no);
      expr1 = std::move(n);
      line = cur().line;
      // Everything inside a conditional expression is checked only when
      // evaluated.
      for (std::size_t k = mark; k < deferred_.size(); ++k) deferred_[k].soft = true;
    }
    return expr1;
  }

  // Precedence from loosest to tightest: or, and, not, comparisons, `+`/`-`, `~`,
  // `*`/`/`/`//`/`%`, `**`, then unary signs and filters.
  ExprP parse_or() { return parse_logic("or", &Parser::parse_and); }
  ExprP parse_and() { return parse_logic("and", &Parser::parse_not); }

  // A left-associative chain of `word` between operands of the next level.
  ExprP parse_logic(const char* word, ExprP (Parser::*operand)()) {
    // `a or b or c` builds ((a or b) or c).
    int line = cur().line;
    ExprP left = (this->*operand)();
    while (skip_name(word)) {
      ExprP right = (this->*operand)();
      auto n = make<LogicExpr>(line);
      n->is_and = std::string_view(word) == "and";
      n->l = std::move(left);
      n->r = std::move(right);
      deepen(*n, n->l);
      deepen(*n, n->r);
      left = std::move(n);
      line = cur().line;
    }
    return left;
  }

  // Recurses for `not not x`; each level counts toward the expression nesting limit.
  ExprP parse_not() {
    Nest nest(*this, expr_depth_, "expressions");
    if (test_name("not")) {
      int line = next().line;
      auto n = make<UnaryExpr>(line);
      n->op = '!';
      n->e = parse_not();
      deepen(*n, n->e);
      return n;
    }
    return parse_compare();
  }

  // A chain such as `a < b < c` becomes one CompareExpr, with first = a and ops [(<, b), (<, c)],
  // rather than nested comparisons.
  ExprP parse_compare() {
    int line = cur().line;
    ExprP expr = parse_math1();
    std::vector<std::pair<Cmp, ExprP>> ops;
    while (true) {
      T t = cur().type;
      Cmp op;
      if (t == T::Eq || t == T::Ne || t == T::Lt || t == T::LtEq || t == T::Gt || t == T::GtEq) {
        op = t == T::Eq ? Cmp::Eq : t == T::Ne ? Cmp::Ne : t == T::Lt ? Cmp::Lt : t == T::LtEq ? Cmp::LtEq
             : t == T::Gt ? Cmp::Gt : Cmp::GtEq;
        next();
      } else if (skip_name("in")) {
        op = Cmp::In;
      } else if (test_name("not") && test(look(), Want{T::Name, "in"})) {
        next();
        next();
        op = Cmp::NotIn;
      } else {
        break;
      }
      ops.emplace_back(op, parse_math1());
      line = cur().line;
    }
    if (ops.empty()) return expr;
    auto n = make<CompareExpr>(line);
    n->first = std::move(expr);
    n->ops = std::move(ops);
    deepen(*n, n->first);
    for (const auto& op : n->ops) deepen(*n, op.second);
    return n;
  }

  // Builds a binary node and updates its tree depth; every arithmetic level uses it.
  ExprP bin(Op op, ExprP l, ExprP r, int line) {
    auto n = make<BinExpr>(line);
    n->op = op;
    n->l = std::move(l);
    n->r = std::move(r);
    deepen(*n, n->l);
    deepen(*n, n->r);
    return n;
  }

  // `a - b + c` is built left to right as ((a - b) + c).
  ExprP parse_math1() {
    int line = cur().line;
    ExprP left = parse_concat();
    while (cur().type == T::Add || cur().type == T::Sub) {
      Op op = cur().type == T::Add ? Op::Add : Op::Sub;
      next();
      ExprP right = parse_concat();
      left = bin(op, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  // All operands of a `~` chain go into one flat ConcatExpr. Because this level sits below `+`, `a
  // + b ~ c` parses as a + (b ~ c).
  ExprP parse_concat() {
    int line = cur().line;
    std::vector<ExprP> args;
    args.push_back(parse_math2());
    while (cur().type == T::Tilde) {
      next();
      args.push_back(parse_math2());
    }
    if (args.size() == 1) return std::move(args[0]);
    auto n = make<ConcatExpr>(line);
    n->parts = std::move(args);
    deepen(*n, n->parts);
    return n;
  }

  ExprP parse_math2() {
    int line = cur().line;
    ExprP left = parse_pow();
    while (true) {
      T t = cur().type;
      Op op;
      if (t == T::Mul)
        op = Op::Mul;
      else if (t == T::Div)
        op = Op::Div;
      else if (t == T::FloorDiv)
        op = Op::FloorDiv;
      else if (t == T::Mod)
        op = Op::Mod;
      else
        break;
      next();
      ExprP right = parse_pow();
      left = bin(op, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  // The loop builds left-associative powers, so `2 ** 3 ** 2` becomes (2 ** 3) ** 2, which is 64.
  ExprP parse_pow() {
    int line = cur().line;
    ExprP left = parse_unary(true);
    while (cur().type == T::Pow) {
      next();
      ExprP right = parse_unary(true);
      left = bin(Op::Pow, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  // A sign applies to a unary parsed without filters. Postfix access and filters then apply to the
  // signed node, so `-x|abs` filters (-x).
  ExprP parse_unary(bool with_filter) {
    Nest nest(*this, expr_depth_, "expressions");
    T t = cur().type;
    int line = cur().line;
    ExprP node;
    if (t == T::Sub || t == T::Add) {
      next();
      auto n = make<UnaryExpr>(line);
      n->op = t == T::Sub ? '-' : '+';
      n->e = parse_unary(false);
      deepen(*n, n->e);
      node = std::move(n);
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  // Literal spellings true/True, false/False and none/None become constants. Every other name is
  // interned and recorded in each open macro's used-name set.
  ExprP parse_primary() {
    const Token& tok = cur();
    if (tok.type == T::Name) {
      const std::string& v = tok.text;
      if (v == "true" || v == "false" || v == "True" || v == "False") {
        auto n = make<ConstExpr>(tok.line);
        n->v = Value(v == "true" || v == "True");
        next();
        return n;
      }
      if (v == "none" || v == "None") {
        auto n = make<ConstExpr>(tok.line);
        n->v = Value(nullptr);
        next();
        return n;
      }
      auto n = make<NameExpr>(tok.line);
      n->name = v;
      n->sym = prog_.symbol(v);
      for (auto* scope : name_scopes_) scope->insert(v);
      next();
      return n;
    }
    if (tok.type == T::String) {
      int line = tok.line;
      std::string buf = tok.text;
      next();
      // Adjacent string literals merge into one constant, so `"a" "b"` gives "ab".
      while (cur().type == T::String) {
        buf += cur().text;
        next();
      }
      auto n = make<ConstExpr>(line);
      n->v = Value(std::move(buf));
      return n;
    }
    if (tok.type == T::Integer || tok.type == T::Float) {
      auto n = make<ConstExpr>(tok.line);
      if (tok.type == T::Float) {
        n->v = Value(tok.fval);
      } else if (tok.big.empty()) {
        n->v = Value(tok.ival);
      } else {
        // Integers too large for 64 bits are converted from their saved digits and base. A
        // conversion failure becomes a syntax error at the literal's line.
        try {
          parse_int_digits(tok.big, tok.base, n->v);
        } catch (const EvalError& e) {
          fail(e.message, tok.line);
        }
      }
      next();
      return n;
    }
    if (tok.type == T::LParen) {
      next();
      // explicit_parens lets `()` be an empty tuple, and `(1,)` a one-item tuple.
      ExprP n = parse_tuple(false, true, {}, true);
      expect(T::RParen);
      return n;
    }
    if (tok.type == T::LBracket) return parse_list();
    if (tok.type == T::LBrace) return parse_dict();
    fail("unexpected " + quoted_literal(describe(tok)), tok.line);
  }

  // Besides the closers `}}`, `%}` and `)`, the caller can add words such as `in` or `recursive`
  // that end a tuple.
  bool is_tuple_end(const std::vector<Want>& extra) const {
    T t = cur().type;
    if (t == T::VarEnd || t == T::BlockEnd || t == T::RParen) return true;
    for (const Want& w : extra)
      if (test(w)) return true;
    return false;
  }

  // A trailing comma makes a tuple, so `1,` is a one-item tuple. A single item without a comma is
  // returned unwrapped. An empty tuple is allowed only inside explicit parentheses.
  ExprP parse_tuple(bool simplified, bool with_condexpr, const std::vector<Want>& extra_end, bool explicit_parens) {
    int line = cur().line;
    std::vector<ExprP> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect(T::Comma);
      if (is_tuple_end(extra_end)) break;
      if (simplified)
        args.push_back(parse_primary());
      else
        args.push_back(parse_expression(with_condexpr));
      if (cur().type == T::Comma)
        is_tuple = true;
      else
        break;
      line = cur().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parens) fail("Expected an expression, got " + quoted_literal(describe(cur())));
    }
    auto n = make<ListExpr>(line);
    n->tuple = true;
    n->items = std::move(args);
    deepen(*n, n->items);
    return n;
  }

  // A trailing comma is accepted: `[1, 2,]` holds two items.
  ExprP parse_list() {
    int line = expect(T::LBracket).line;
    auto n = make<ListExpr>(line);
    while (cur().type != T::RBracket) {
      if (!n->items.empty()) expect(T::Comma);
      if (cur().type == T::RBracket) break;
      n->items.push_back(parse_expression(true));
    }
    expect(T::RBracket);
    deepen(*n, n->items);
    return n;
  }

  // Keys are full expressions; a trailing comma is accepted as in lists.
  ExprP parse_dict() {
    int line = expect(T::LBrace).line;
    auto n = make<DictExpr>(line);
    while (cur().type != T::RBrace) {
      if (!n->items.empty()) expect(T::Comma);
      if (cur().type == T::RBrace) break;
      ExprP key = parse_expression(true);
      expect(T::Colon);
      ExprP value = parse_expression(true);
      n->items.emplace_back(std::move(key), std::move(value));
    }
    expect(T::RBrace);
    for (const auto& kv : n->items) {
      deepen(*n, kv.first);
      deepen(*n, kv.second);
    }
    return n;
  }

  // Attribute access, subscripts and calls bind tighter than filters and signs, and chain freely,
  // as in `a.b[0](x)`.
  ExprP parse_postfix(ExprP node) {
    while (true) {
      T t = cur().type;
      if (t == T::Dot || t == T::LBracket)
        node = parse_subscript(std::move(node));
      else if (t == T::LParen)
        node = parse_call(std::move(node));
      else
        break;
    }
    return node;
  }

  // After a filter or test, a `(` calls the whole result so far.
  ExprP parse_filter_expr(ExprP node) {
    while (true) {
      T t = cur().type;
      if (t == T::Pipe)
        node = parse_filter(std::move(node), false);
      else if (t == T::Name && cur().text == "is")
        node = parse_test(std::move(node));
      else if (t == T::LParen)
        node = parse_call(std::move(node));
      else
        break;
    }
    return node;
  }

  ExprP parse_subscript(ExprP node) {
    const Token& tok = next();
    int line = tok.line;
    // `.name` becomes an attribute access. Its hash and the undefined value for a missing key on a
    // map are computed once here instead of at each evaluation.
    if (tok.type == T::Dot) {
      const Token& attr = cur();
      next();
      if (attr.type == T::Name) {
        auto n = make<GetattrExpr>(line);
        n->obj = std::move(node);
        n->name = attr.text;
        n->map_method = is_map_method_name(n->name);
        deepen(*n, n->obj);
        n->hash = text_hash(n->name);
        n->missing_on_map = Access::make_undefined("'dict object' has no attribute " + quoted_literal(n->name));
        return n;
      }
      // `x.0` becomes an item lookup with the integer constant 0 as key.
      if (attr.type != T::Integer) fail("expected name or number", attr.line);
      auto key = make<ConstExpr>(attr.line);
      key->v = Value(attr.ival);
      auto n = make<GetitemExpr>(line);
      n->obj = std::move(node);
      n->key = std::move(key);
      deepen(*n, n->obj);
      return n;
    }
    if (tok.type == T::LBracket) {
      std::vector<ExprP> args;
      while (cur().type != T::RBracket) {
        if (!args.empty()) expect(T::Comma);
        args.push_back(parse_subscribed());
      }
      expect(T::RBracket);
      auto n = make<GetitemExpr>(line);
      n->obj = std::move(node);
      // `x[a, b]` uses the tuple (a, b) as the key.
      if (args.size() == 1) {
        n->key = std::move(args[0]);
      } else {
        auto t = make<ListExpr>(line);
        t->tuple = true;
        t->items = std::move(args);
        deepen(*t, t->items);
        n->key = std::move(t);
      }
      deepen(*n, n->obj);
      deepen(*n, n->key);
      return n;
    }
    fail("expected subscript expression", line);
  }

  // A lone expression is returned as is. Otherwise a slice is built: `[1:]` sets only start,
  // `[:2]` only stop, and `[::2]` skips both colons and sets only step. Missing parts stay null.
  ExprP parse_subscribed() {
    int line = cur().line;
    auto s = make<SliceExpr>(line);
    if (cur().type == T::Colon) {
      next();
    } else {
      ExprP node = parse_expression(true);
      if (cur().type != T::Colon) return node;
      next();
      s->start = std::move(node);
    }
    if (cur().type == T::Colon) {
      // no stop
    } else if (cur().type != T::RBracket && cur().type != T::Comma) {
      s->stop = parse_expression(true);
    }
    if (cur().type == T::Colon) {
      next();
      if (cur().type != T::RBracket && cur().type != T::Comma) s->step = parse_expression(true);
    }
    deepen(*s, s->start);
    deepen(*s, s->stop);
    deepen(*s, s->step);
    return s;
  }

  // Positional arguments must come before keywords, `*args` and `**kwargs`. A keyword may follow
  // `*args` but not `**kwargs`, and each star form may appear once. A name followed by `=` is a
  // keyword, and a trailing comma before `)` is accepted.
  ArgList parse_call_args() {
    const Token& tok = expect(T::LParen);
    int line = tok.line;
    ArgList a;
    bool require_comma = false;
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (cur().type != T::RParen) {
      if (require_comma) {
        expect(T::Comma);
        if (cur().type == T::RParen) break;
      }
      if (cur().type == T::Mul) {
        ensure(!a.dyn_args && !a.dyn_kwargs);
        next();
        a.dyn_args = parse_expression(true);
      } else if (cur().type == T::Pow) {
        ensure(!a.dyn_kwargs);
        next();
        a.dyn_kwargs = parse_expression(true);
      } else if (cur().type == T::Name && look().type == T::Assign) {
        ensure(!a.dyn_kwargs);
        std::string key = cur().text;
        next();
        next();
        a.kwargs.emplace_back(std::move(key), parse_expression(true));
      } else {
        ensure(!a.dyn_args && !a.dyn_kwargs && a.kwargs.empty());
        a.args.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect(T::RParen);
    a.prepare();
    return a;
  }

  // The node's line is that of the opening parenthesis.
  ExprP parse_call(ExprP node) {
    int line = cur().line;
    auto n = make<CallExpr>(line);
    n->a = parse_call_args();
    n->fn = std::move(node);
    deepen(*n, n->fn);
    deepen(*n, n->a);
    return n;
  }

  // Filter names may be dotted, as in `a.b`, and arguments are optional. A name not found by
  // find_filter is recorded as deferred, soft or not according to soft_.
  ExprP parse_filter(ExprP node, bool start_inline) {
    while (cur().type == T::Pipe || start_inline) {
      if (!start_inline) next();
      const Token& tok = expect(T::Name);
      int line = tok.line;
      std::string name = tok.text;
      while (cur().type == T::Dot) {
        next();
        name += "." + expect(T::Name).text;
      }
      auto n = make<FilterExpr>(line);
      if (cur().type == T::LParen) n->a = parse_call_args();
      n->node = std::move(node);
      n->name = name;
      deepen(*n, n->node);
      deepen(*n, n->a);
      n->fn = find_filter(name);
      if (!n->fn) deferred_.push_back({line, "No filter named " + quoted_literal(name) + ".", soft_});
      node = std::move(n);
      start_inline = false;
    }
    return node;
  }

  // `x is not t` wraps the test in a negation. The test's single argument may follow without
  // parentheses, as in `x is divisibleby 3`. The words else, or and and are excluded so `x is
  // defined and y` still parses.
  ExprP parse_test(ExprP node) {
    const Token& is_tok = next();
    int line = is_tok.line;
    bool negated = skip_name("not");
    std::string name = expect(T::Name).text;
    while (cur().type == T::Dot) {
      next();
      name += "." + expect(T::Name).text;
    }
    auto n = make<TestExpr>(line);
    T t = cur().type;
    if (t == T::LParen) {
      n->a = parse_call_args();
    } else if ((t == T::Name || t == T::String || t == T::Integer || t == T::Float || t == T::LBracket ||
                t == T::LBrace) &&
               !test_name("else") && !test_name("or") && !test_name("and")) {
      // A test name followed directly by `is` is a chained test and fails.
      if (test_name("is")) fail("You cannot chain multiple tests with is");
      ExprP arg = parse_primary();
      n->a.args.push_back(parse_postfix(std::move(arg)));
    }
    n->node = std::move(node);
    n->name = name;
    deepen(*n, n->node);
    deepen(*n, n->a);
    n->fn = find_test(name);
    if (!n->fn) deferred_.push_back({line, "No test named " + quoted_literal(name) + ".", soft_});
    if (negated) {
      auto neg = make<UnaryExpr>(line);
      neg->op = '!';
      neg->e = std::move(n);
      deepen(*neg, neg->e);
      return neg;
    }
    return n;
  }
};

}  // namespace

std::unique_ptr<Program> parse_program(std::string_view source, std::string name) {
  auto owned = std::make_unique<Program>();
  Program& p = *owned;
  p.name = std::move(name);
  p.source_size = source.size();
  // These four symbols are interned before parsing, and their ids are kept so later checks compare
  // ids instead of names.
  p.loop_sym = p.symbol("loop");
  p.caller_sym = p.symbol("caller");
  p.varargs_sym = p.symbol("varargs");
  p.kwargs_sym = p.symbol("kwargs");
  try {
    Parser parser(p, source);
    p.body = parser.parse();
    analyze_scopes(p);
  } catch (const SyntaxError& e) {
    // Every parser failure is reported as a TemplateError naming the template and its line.
    throw TemplateError(p.name, e.line, e.message);
  }
  return owned;
}

}  // namespace zandrel::tmpl::detail
