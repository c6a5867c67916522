// The wizard's run loop over scenario trees: question order, answers given
// in advance, confirmations that cut a scenario short, flatten.
#include <gtest/gtest.h>

#include <deque>

#include "wizards/scenario.hpp"

using namespace zandrel::wizards;

namespace {

// Answers questions from a queue and records what was asked and shown.
class ScriptedWizard : public AbstractWizard {
public:
  // Answers are taken from the front of the queue, one per question actually asked, so their order
  // must match the order in which the run asks.
  explicit ScriptedWizard(std::deque<ActionValue> answers) : answers_(std::move(answers)) {}
  // When the run passes a value given in advance, it is logged as shown and returned unchanged,
  // and no queued answer is used; otherwise the question is logged with its default's text and the
  // next queued answer is returned.
  ActionValue play_action(Action& action, const std::optional<ActionValue>& initial) override {
    if (initial) {
      log.push_back("shown " + action.prompt + "=" + value_text(*initial));
      return *initial;
    }
    log.push_back("asked " + action.prompt + " default=" + value_text(action.default_value));
    ActionValue a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void welcome(Scenario& s) override { log.push_back("welcome " + s.name); }
  void summary(Scenario& s) override { log.push_back("summary " + s.name); }
  std::vector<std::string> log;

private:
  std::deque<ActionValue> answers_;
};

// Declining the enable confirmation ends pg before db is asked; when db is asked, its default is
// app.
ScenarioPtr pg_scenario() {
  auto s = std::make_shared<TemplateScenario>("pg");
  auto& enable = s->add<ConfirmationAction>("enable", "Use PG");
  enable.choices = {false, true};
  s->add("db", "DB name").default_value = std::string("app");
  return s;
}

// root: kind (choice of a / b), fixed nested pg, last.
ScenarioPtr tree() {
  auto a = std::make_shared<TemplateScenario>("a", "first kind");
  a->add("name", "Name");
  auto b = std::make_shared<TemplateScenario>("b", "second kind");
  b->add("other", "Other");
  auto root = std::make_shared<TemplateScenario>("root");
  // Choosing one of these scenarios plays it in full, from welcome to summary, before root moves
  // on to its next action.
  root->add("kind", "Kind").choices = {ScenarioPtr(a), ScenarioPtr(b)};
  // A scenario set as the result in advance is never asked about; it is played where the action
  // stands, as the welcome pg entries show.
  root->add("pg", "PG").result = pg_scenario();
  root->add("last", "Last");
  return root;
}

TEST(WizardRun, DepthFirstOrderAndDeclinedConfirmationEndsOnlyItsScenario) {
  auto root = tree();
  // Answers in question order: the b scenario for Kind, x for Other, false for Use PG, end for
  // Last; DB name is never reached, so four answers cover the run.
  ScriptedWizard w({as_scenario(root->action("kind")->choices[1]), std::string("x"), false, std::string("end")});
  w.run(root, {});
  EXPECT_EQ(w.log, (std::vector<std::string>{"welcome root", "asked Kind default=", "welcome b", "asked Other default=",
                                             "summary b", "welcome pg", "asked Use PG default=", "summary pg",
                                             "asked Last default=", "summary root"}));
  auto pg = as_scenario(root->action("pg")->result);
  // The declined confirmation keeps false as its result, and the action after it in pg is left
  // absent instead of getting its default.
  EXPECT_EQ(std::get<bool>(pg->action("enable")->result), false);
  EXPECT_TRUE(is_absent(pg->action("db")->result));
  EXPECT_EQ(value_text(root->action("last")->result), "end");

  auto names = [](const std::vector<ScenarioPtr>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s->name);
    return out;
  };
  // Flatten lists the root, then the scenarios actually played in the order they ran; a was never
  // chosen, so it is left out.
  EXPECT_EQ(names(root->flatten()), (std::vector<std::string>{"root", "b", "pg"}));
}

TEST(WizardRun, AnswersInAdvance) {
  struct Case {
    Defaults defaults;
    std::vector<std::string> expected;
  } cases[] = {
      // A scenario named in advance is played without its menu; a bare flag
      // confirms; a preset nested scenario ignores an answer for its key.
      {{{"kind", std::string("a")}, {"enable", true}, {"pg", std::string("ignored")}},
       {"welcome root", "welcome a", "asked Name default=", "summary a", "welcome pg", "shown Use PG=True",
        "asked DB name default=app", "summary pg", "asked Last default=", "summary root"}},
      // An empty text declines; a text naming a boolean choice is that choice.
      {{{"kind", std::string("b")}, {"enable", std::string("")}, {"other", std::string("o")}},
       {"welcome root", "welcome b", "shown Other=o", "summary b", "welcome pg", "shown Use PG=", "summary pg",
        "asked Last default=", "summary root"}},
      {{{"kind", std::string("b")}, {"enable", std::string("FALSE")}, {"last", std::string("l")}},
       {"welcome root", "welcome b", "asked Other default=", "summary b", "welcome pg", "shown Use PG=False",
        "summary pg", "shown Last=l", "summary root"}},
  };
  for (const auto& c : cases) {
    auto root = tree();
    // Every case gets the same three answers, but only questions logged as asked use them: the
    // first case uses all three, the others one each.
    ScriptedWizard w({std::string("1"), std::string("2"), std::string("3")});
    w.run(root, c.defaults);
    EXPECT_EQ(w.log, c.expected);
  }
}

TEST(WizardRun, UnknownScenarioNameInAdvanceFails) {
  auto root = tree();
  ScriptedWizard w({});
  try {
    // A name given in advance for a choice must match one of the choice scenarios' names, and c
    // matches neither a nor b.
    w.run(root, {{"kind", std::string("c")}});
    FAIL() << "no error";
  } catch (const ScenarioException& e) {
    EXPECT_STREQ(e.what(), "Scenario 'c' not found in choices");
  }
}

TEST(WizardRun, FunctionDefaultIsComputedOnlyWhenAsked) {
  int calls = 0;
  auto make = [&] {
    auto s = std::make_shared<Scenario>("s");
    s->add("name", "Name").default_fn = [&] {
      ++calls;
      return ActionValue(std::string("cwd"));
    };
    return s;
  };
  auto given = make();
  ScriptedWizard w1({});
  // Because the name is given in advance, it is shown without asking, so the default function is
  // never called.
  w1.run(given, {{"name", std::string("shop")}});
  EXPECT_EQ(calls, 0);
  auto asked = make();
  ScriptedWizard w2({std::string("typed")});
  w2.run(asked, {});
  EXPECT_EQ(calls, 1);
  // Entry 0 is the welcome, so entry 1 is the question, carrying the computed default.
  EXPECT_EQ(w2.log[1], "asked Name default=cwd");
}

}  // namespace
