// The built-ins that draw random numbers: the `random` filter and the
// `lipsum` placeholder text, which follow the reference engine's rules
// (its word list, sentence and comma spacing, paragraph lengths); only the
// draws differ from one render to the next.
#include <algorithm>
#include <random>
#include <sstream>

#include "template/builtins.hpp"
#include "template/params.hpp"

namespace zandrel::tmpl::detail {

namespace {

// Each thread gets its own engine, seeded once from two random_device draws joined into 64 bits,
// so threads rendering at once never share generator state.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return gen;
}

// A number in [lo, hi), as the reference's randrange.
std::int64_t randrange(std::int64_t lo, std::int64_t hi) {
  // An empty or reversed range fails, and the message also shows the width: randrange(5, 5) fails
  // with "(5, 5, 0)".
  if (hi <= lo)
    fail("empty range for randrange() (" + std::to_string(lo) + ", " + std::to_string(hi) + ", " +
         std::to_string(hi - lo) + ")");
  // uniform_int_distribution includes both ends, so hi - 1 keeps hi out: randrange(3, 8) yields 3
  // to 7.
  return std::uniform_int_distribution<std::int64_t>(lo, hi - 1)(generator());
}

constexpr const char* kWords =
    "a ac accumsan ad adipiscing aenean aliquam aliquet amet ante aptent arcu at auctor augue bibendum blandit class "
    "commodo condimentum congue consectetuer consequat conubia convallis cras cubilia cum curabitur curae cursus "
    "dapibus diam dictum dictumst dignissim dis dolor donec dui duis egestas eget eleifend elementum elit enim erat "
    "eros est et etiam eu euismod facilisi facilisis fames faucibus felis fermentum feugiat fringilla fusce gravida "
    "habitant habitasse hac hendrerit hymenaeos iaculis id imperdiet in inceptos integer interdum ipsum justo lacinia "
    "lacus laoreet lectus leo libero ligula litora lobortis lorem luctus maecenas magna magnis malesuada massa mattis "
    "mauris metus mi molestie mollis montes morbi mus nam nascetur natoque nec neque netus nibh nisi nisl non nonummy "
    "nostra nulla nullam nunc odio orci ornare parturient pede pellentesque penatibus per pharetra phasellus placerat "
    "platea porta porttitor posuere potenti praesent pretium primis proin pulvinar purus quam quis quisque rhoncus "
    "ridiculus risus rutrum sagittis sapien scelerisque sed sem semper senectus sit sociis sociosqu sodales "
    "sollicitudin suscipit suspendisse taciti tellus tempor tempus tincidunt torquent tortor tristique turpis "
    "ullamcorper ultrices ultricies urna ut varius vehicula vel velit venenatis vestibulum vitae vivamus viverra "
    "volutpat vulputate";

// The word list is split on whitespace once, on first use; the standard makes this static's
// initialisation safe across threads.
const std::vector<std::string>& words() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    std::istringstream in(kWords);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }();
  return list;
}

std::string paragraph(std::int64_t min, std::int64_t max) {
  const auto& list = words();
  bool capitalize = true;
  std::int64_t last_comma = 0, last_fullstop = 0;
  const std::string* last = nullptr;
  std::string out;
  // The word count is drawn from [min, max), so max itself is never reached, and min >= max fails
  // in randrange.
  std::int64_t count = randrange(min, max);
  for (std::int64_t idx = 0; idx < count; ++idx) {
    const std::string* pick;
    // Draws again until the word differs from the previous one, comparing list entries by address.
    do {
      pick = &list[static_cast<std::size_t>(randrange(0, static_cast<std::int64_t>(list.size())))];
    } while (pick == last);
    last = pick;
    std::string word = *pick;
    if (capitalize) {
      // Upper-cases by ASCII arithmetic, which relies on every listed word starting with a
      // lowercase letter.
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      capitalize = false;
    }
    // A fresh threshold of 3 to 7 is drawn for each word: with last_comma 0, idx 6 and a draw of
    // 4, 6 - 4 = 2 > 0 adds a comma. Each comma also moves last_fullstop on by 2, which delays the
    // next full stop.
    if (idx - randrange(3, 8) > last_comma) {
      last_comma = idx;
      last_fullstop += 2;
      word += ',';
    }
    // A full stop comes more than 10 to 19 words after last_fullstop; it resets both counters and
    // capitalises the next word.
    if (idx - randrange(10, 20) > last_fullstop) {
      last_comma = last_fullstop = idx;
      word += '.';
      capitalize = true;
    }
    if (idx) out += ' ';
    out += word;
  }
  // Every paragraph ends with a full stop.
  if (!out.empty() && out.back() == ',') out.back() = '.';
  else if (out.empty() || out.back() != '.') out += '.';
  return out;
}

}  // namespace

Value f_random(const Value& v, const CallArgs& a) {
  Params p("do_random", a, {}, 0, 2);
  std::int64_t n = py_len(v);
  if (n == 0) return Access::make_undefined("No random item, sequence was empty.");
  // The index is drawn from [0, length); for a map, this integer is looked up as a key.
  Value index(randrange(0, n));
  if (v.kind() == K::Map) {
    // The reference indexes the mapping by the number drawn.
    if (const Value* hit = Access::map(v).find(index)) return *hit;
    // A map without that integer key fails, with the key's repr as the message.
    fail(index.repr());
  }
  return getitem(v, index);
}

Value g_lipsum(const CallArgs& a) {
  // Defaults: n 5, min 20 and max 100; html defaults to true.
  static const Value five(std::int64_t{5}), twenty(std::int64_t{20}), hundred(std::int64_t{100});
  Params p("generate_lorem_ipsum", a, {"n", "html", "min", "max"}, 0, 0);
  std::int64_t n = int_arg(p.get(0, five));
  bool html = p.flag(1, true);
  std::int64_t min = int_arg(p.get(2, twenty)), max = int_arg(p.get(3, hundred));
  // Bounds the total word count before generating anything: for n = 5 and max = 100, the 500 is
  // checked against kMaxItems. Doubles keep the product from overflowing.
  check_size(static_cast<double>(n) * static_cast<double>(std::max<std::int64_t>(max, 0)), kMaxItems);
  std::string out;
  for (std::int64_t i = 0; i < n; ++i) {
    // In HTML, each paragraph is wrapped in <p>…</p> and the paragraphs are joined by newlines.
    // Plain text separates paragraphs with a blank line.
    if (html) out += (i ? "\n<p>" : "<p>") + paragraph(min, max) + "</p>";
    else out += (i ? "\n\n" : "") + paragraph(min, max);
  }
  // HTML output is returned marked safe; plain output is ordinary text.
  return html ? Access::make_safe(std::move(out)) : Value(std::move(out));
}

}  // namespace zandrel::tmpl::detail
