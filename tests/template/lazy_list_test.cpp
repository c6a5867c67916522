// Lists made on demand: a `for` loop takes their items one at a time
// without keeping them, every other use reads them all, and rendering to a
// sink passes text on as the loop goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "template/template_engine.hpp"

using zandrel::tmpl::ItemSource;
using zandrel::tmpl::Template;
using zandrel::tmpl::TemplateError;
using zandrel::tmpl::Value;

namespace {

// Items 1..n as maps {"n": i}; counts how many are alive at once, and how
// often the source is read from its start.
class Counting : public ItemSource {
public:
  explicit Counting(int n) : n_(n), alive_(std::make_shared<int>(0)), peak_(std::make_shared<int>(0)) {}
  std::size_t size() override { return static_cast<std::size_t>(n_); }
  void restart() override {
    next_ = 0;
    ++restarts;
  }
  bool next(Value& out) override {
    if (next_ >= n_) return false;
    Value item = Value::map();
    item.set("n", ++next_);
    // A function member whose owner counts the live items.
    auto token = std::shared_ptr<int>(new int(0), [alive = alive_](int* p) {
      --*alive;
      delete p;
    });
    ++*alive_;
    *peak_ = std::max(*peak_, *alive_);
    item.set("f", Value::function([token](const zandrel::tmpl::CallArgs&) { return Value(*token); }));
    out = item;
    return true;
  }
  int peak() const { return *peak_; }
  int restarts = 0;

private:
  int n_;
  int next_ = 0;
  std::shared_ptr<int> alive_, peak_;
};

std::string render(const std::string& source, const std::shared_ptr<Counting>& src) {
  Value vars = Value::map();
  vars.set("items", Value::lazy_list(src));
  return Template(source, "t").render(vars);
}

}  // namespace

TEST(LazyList, LoopsTakeItemsOneAtATimeWithTheLoopVariables) {
  auto src = std::make_shared<Counting>(1000);
  std::string out = render(
      "{% for i in items %}{% if loop.first or loop.last or loop.index == 500 %}"
      "{{ loop.index }}/{{ loop.length }}:{{ i.n }}<{{ (loop.previtem or {}).n }}>{{ (loop.nextitem or {}).n }}|"
      "{{ loop.revindex }};"
      "{% endif %}{% endfor %}",
      src);
  EXPECT_EQ(out, "1/1000:1<>2|1000;500/1000:500<499>501|501;1000/1000:1000<999>|1;");
  // The item before, the current one and the one after, never the list.
  EXPECT_LE(src->peak(), 4);
}

TEST(LazyList, EveryLoopReadsAgainAndOtherUsesReadAll) {
  auto src = std::make_shared<Counting>(3);
  EXPECT_EQ(render("{% for i in items %}{{ i.n }}{% endfor %},{% for i in items %}{{ i.n }}{% endfor %}", src), "123,123");
  EXPECT_EQ(src->restarts, 2);
  // Size and truth come from the source; filters, indexing and a filtered
  // loop see the whole list.
  auto other = std::make_shared<Counting>(3);
  EXPECT_EQ(render("{{ items|length }} {{ items|map(attribute='n')|join(',') }} {{ items[1].n }} "
                   "{% for i in items if i.n > 1 %}{{ i.n }}{% endfor %} {{ 'y' if items else 'n' }}",
                   other),
            "3 1,2,3 2 23 y");
  // A loop inside a loop over the same list reads it whole; the outer one
  // goes on over what was read.
  auto nested = std::make_shared<Counting>(3);
  EXPECT_EQ(render("{% for a in items %}{% for b in items %}{{ a.n }}{{ b.n }} {% endfor %}{% endfor %}", nested),
            "11 12 13 21 22 23 31 32 33 ");
  auto none = std::make_shared<Counting>(0);
  EXPECT_EQ(render("{% if not items %}empty{% endif %}{% for i in items %}x{% else %}!{% endfor %}", none), "empty!");
}

TEST(LazyList, RenderingToASinkPassesTextOnDuringTheLoop) {
  auto src = std::make_shared<Counting>(20000);
  Value vars = Value::map();
  vars.set("items", Value::lazy_list(src));
  Template t("head\n{% for i in items %}{{ i.n }}\n{% endfor %}tail", "t");
  std::vector<std::size_t> pieces;
  std::string joined;
  t.render_to(vars, [&](std::string_view piece) {
    pieces.push_back(piece.size());
    joined.append(piece);
  });
  EXPECT_EQ(joined, t.render(vars));
  EXPECT_GT(pieces.size(), 3u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_LT(pieces[i], 64u * 1024) << i;
}

TEST(LazyList, ErrorsInsideTheLoopNameTheLine) {
  auto src = std::make_shared<Counting>(2);
  try {
    render("{% for i in items %}\n{{ i.n // 0 }}{% endfor %}", src);
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "t");
    EXPECT_EQ(e.line(), 2);
  }
}
