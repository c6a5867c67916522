// The `urlize` filter: links in text become HTML anchors, with the
// reference template language's rules for what counts as a link and for
// the punctuation around it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "template/builtins.hpp"
#include "template/params.hpp"

namespace zandrel::tmpl::detail {

namespace {

// A compiled pattern; matching stops after a bounded number of steps (a
// word of text is short, but its nested repetitions could backtrack long),
// and a word that exhausts them is no link.
class Pattern {
public:
  // Compiles with UTF and UCP, so \w, \d and caseless matching follow Unicode properties.
  // MATCH_INVALID_UTF lets a subject with broken UTF-8 be matched instead of rejected. The sources
  // are fixed literals, so a compile failure is a programming error and throws logic_error rather
  // than a template error.
  Pattern(const char* source, std::uint32_t options) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                          options | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code_) throw std::logic_error("bad built-in pattern");
  }
  // Copying is deleted because two copies would each free the same compiled code.
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Each call builds its own match context and match data, so the shared static pattern is only
  // read. A negative return covers both "no match" and hitting the step limit, so either one
  // counts as not a link. The patterns are anchored with ^ and $, so the whole text must match.
  bool matches(std::string_view text) const {
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> ctx(pcre2_match_context_create(nullptr),
                                                                            pcre2_match_context_free);
    pcre2_set_match_limit(ctx.get(), 1'000'000);
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), ctx.get()) >= 0;
  }

private:
  pcre2_code* code_ = nullptr;
};

const Pattern& http_pattern() {
  static const Pattern p(R"(^(
        (https?://|www\.)(([\w%-]+\.)+)?([a-z]{2,63}|xn--[\w%]{2,59})
      | ([\w%-]{2,63}\.)+(com|net|int|edu|gov|org|info|mil)
      | (https?://)((([\d]{1,3})(\.[\d]{1,3}){3})|(\[([\da-f]{0,4}:){2}([\da-f]{0,4}:?){1,6}]))
    )(?::[\d]{1,5})?(?:[/?#]\S*)?$)",
                         PCRE2_CASELESS | PCRE2_EXTENDED);
  return p;
}

const Pattern& email_pattern() {
  static const Pattern p(R"(^\S+@\w[\w.-]*\.\w+$)", 0);
  return p;
}

const Pattern& scheme_pattern() {
  static const Pattern p(R"(^([\w.+-]{2,}:(/){0,2})$)", 0);
  return p;
}

// Non-overlapping occurrences, as the reference's str.count.
std::size_t count_of(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  // Each search resumes just past the previous hit, so "aa" occurs twice in "aaaa", not three
  // times.
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// substr clamps to the text's length, so a shorter `s` simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Safe text is used unchanged; anything else is converted to text and escaped, so no unescaped
// markup reaches the output from plain input.
std::string escaped_text(const Value& v) { return is_safe(v) ? sv(v) : html_escape(to_str(v)); }

// trim below zero means "do not shorten"; the attribute fields hold ready-made text with a leading
// space, or nothing; schemes are extra prefixes already checked against scheme_pattern.
struct Options {
  std::int64_t trim = -1;  // none
  std::string rel_attr, target_attr;
  std::vector<std::string> schemes;
};

std::string trim_url(const std::string& url, std::int64_t limit) {
  if (limit < 0) return url;
  std::u32string u = to_u32(url);
  if (static_cast<std::int64_t>(u.size()) <= limit) return url;
  return to_utf8(std::u32string_view(u).substr(0, static_cast<std::size_t>(limit))) + "...";
}

// Splits a word into leading brackets, the candidate link and trailing punctuation, then wraps the
// candidate in an anchor if it qualifies and glues the three parts back together. The word arrives
// already HTML-escaped, so brackets appear as "&lt;" and "&gt;" as well as literal '<' and '>' in
// safe input.
std::string link_word(std::string_view word, const Options& o) {
  std::string head, middle(word), tail;
  // Consumes one opening bracket at a time: '(' or '<' advance by one, "&lt;" by four. For
  // "(&lt;x", head becomes "(&lt;" and middle "x".
  for (std::size_t i = 0;;) {
    if (i < middle.size() && (middle[i] == '(' || middle[i] == '<')) {
      ++i;
    } else if (starts_with(std::string_view(middle).substr(i), "&lt;")) {
      i += 4;
    } else {
      head = middle.substr(0, i);
      middle.erase(0, i);
      break;
    }
  }
  // Trailing punctuation, taken from the end: one of ")>.,\n" or "&gt;".
  std::size_t end = middle.size();
  // Works backward from the end. For "example.com).", end steps over '.' and then ')', leaving a
  // tail of ")." and a middle of "example.com".
  while (end > 0) {
    char c = middle[end - 1];
    if (c == ')' || c == '>' || c == '.' || c == ',' || c == '\n') --end;
    else if (end >= 4 && std::string_view(middle).substr(end - 4, 4) == "&gt;") end -= 4;
    else break;
  }
  tail = middle.substr(end);
  middle.erase(end);
  // Balanced parentheses belong to the link rather than to the text.
  static const std::pair<std::string_view, std::string_view> pairs[] = {{"(", ")"}, {"<", ">"}, {"&lt;", "&gt;"}};
  // A pair is considered only when the link has more openers than closers. Closers are then pulled
  // back from the front of the tail, at most as many as the openers. Example: "wiki.org/A_(b))."
  // first gives middle "wiki.org/A_(b)" and tail "))."... correction: middle "wiki.org/A_(b" and
  // tail "))."; one move then yields middle "wiki.org/A_(b)" and tail ").".
  for (const auto& [open, close] : pairs) {
    std::size_t opens = count_of(middle, open);
    if (opens <= count_of(middle, close)) continue;
    std::size_t moves = std::min(opens, count_of(tail, close));
    for (std::size_t k = 0; k < moves; ++k) {
      // Everything in the tail up to and including the first closer moves, so punctuation in front
      // of that closer goes along with it.
      std::size_t cut = tail.find(close) + close.size();
      middle += tail.substr(0, cut);
      tail.erase(0, cut);
    }
  }
  if (http_pattern().matches(middle)) {
    std::string href = starts_with(middle, "https://") || starts_with(middle, "http://") ? middle : "https://" + middle;
    middle = "<a href=\"" + href + "\"" + o.rel_attr + o.target_attr + ">" + trim_url(middle, o.trim) + "</a>";
  } else if (starts_with(middle, "mailto:") && email_pattern().matches(std::string_view(middle).substr(7))) {
    middle = "<a href=\"" + middle + "\">" + middle.substr(7) + "</a>";
  } else if (middle.find('@') != std::string::npos && !starts_with(middle, "www.") &&
             middle.find(':') == std::string::npos && email_pattern().matches(middle)) {
    middle = "<a href=\"mailto:" + middle + "\">" + middle + "</a>";
  } else {
    // A word links through an extra scheme only when it is longer than the scheme itself, so a
    // bare "git:" stays plain text.
    for (const std::string& scheme : o.schemes)
      if (middle != scheme && starts_with(middle, scheme))
        middle = "<a href=\"" + middle + "\"" + o.rel_attr + o.target_attr + ">" + middle + "</a>";
  }
  return head + middle + tail;
}

// Splits on the same blanks as py_isspace and drops empty pieces: " a  b " gives ["a", "b"].
std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> words;
  std::u32string u = to_u32(s);
  std::u32string word;
  for (char32_t c : u) {
    if (py_isspace(c)) {
      if (!word.empty()) words.push_back(to_utf8(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(to_utf8(word));
  return words;
}

}  // namespace

Value f_urlize(const Value& v, const CallArgs& a) {
  Params p("do_urlize", a, {"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"}, 0, 2);
  Options o;
  // trim_url_limit goes through int_arg; it stays -1 when the argument is absent.
  if (p.has(0)) o.trim = int_arg(*p[0]);
  // A set sorts the rel tokens and removes duplicates. With rel "me nofollow" and nofollow false,
  // the tokens are {me, nofollow, noopener}, so the attribute reads rel="me nofollow noopener".
  std::set<std::string> rel;
  if (p[3] && p[3]->truthy())
    for (std::string& r : split_blanks(to_str(*p[3]))) rel.insert(std::move(r));
  if (p.flag(1)) rel.insert("nofollow");
  rel.insert("noopener");
  std::string rel_text;
  for (const std::string& r : rel) rel_text += (rel_text.empty() ? "" : " ") + r;
  // "noopener" is always inserted, so every web and extra-scheme link carries a rel attribute.
  o.rel_attr = " rel=\"" + html_escape(rel_text) + "\"";
  // The target is added only when truthy, and it is escaped unless it is marked safe.
  if (p[2] && p[2]->truthy()) o.target_attr = " target=\"" + escaped_text(*p[2]) + "\"";
  // Every entry must be text that matches scheme_pattern. A plain string passed here is split by
  // to_items into single characters, so "ftp:" fails on "f", which is shorter than any valid
  // prefix.
  if (p.has(4)) {
    std::vector<Value> schemes;
    to_items(*p[4], schemes);
    for (const Value& s : schemes) {
      if (s.kind() != K::String) fail("expected string or bytes-like object, got '" + type_name(s) + "'");
      if (!scheme_pattern().matches(sv(s))) fail(s.repr() + " is not a valid URI scheme prefix.");
      o.schemes.push_back(sv(s));
    }
  }
  // The whole input is escaped once here, so link_word and the anchors it builds work on escaped
  // text throughout.
  std::string text = escaped_text(v);
  // Words and the blanks between them; only words can hold links.
  std::string out;
  std::u32string u = to_u32(text);
  std::size_t i = 0;
  while (i < u.size()) {
    std::size_t j = i;
    bool blank = py_isspace(u[i]);
    while (j < u.size() && py_isspace(u[j]) == blank) ++j;
    std::string part = to_utf8(std::u32string_view(u).substr(i, j - i));
    out += blank ? part : link_word(part, o);
    i = j;
  }
  return Value(std::move(out));
}

}  // namespace zandrel::tmpl::detail
