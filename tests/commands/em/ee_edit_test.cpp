// `ee edit` and `ee define` in process against the realm simulator, with
// fake editors (tests/support/editors) that record their
// arguments and edit the file with a script; and `define`'s pre-filled name
// line on a real terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "realm_test.hpp"
#include "tmux_session.hpp"

using testing_support::RealmTest;
namespace fs = std::filesystem;

namespace {

// UUID of the repository entry that holds app's manifest. kEdit is built from it, so a test can
// fetch the body of the edit action's POST by exact path.
const std::string kEntry = "e1000000-0000-4000-8000-000000000001";
const std::string kEdit = "/v1/repo/elements/" + kEntry + "/actions/edit/invoke";

// Fixture with one realm simulator for the whole suite. Every run goes through ee(), which starts
// the client as admin with the fake editors found first on PATH.
class EeEdit : public RealmTest {
protected:
  static void SetUpTestSuite() {
    // Seeds admin credentials and one repository entry whose manifest has a single compute node
    // with one core. It also seeds two installed elements: app, whose manifest field points at
    // that entry, and bare, with no manifest field, used for the "no manifest reference" refusal.
    start_realm("users: [{username: admin, password: s3cret}]\n"
                "records:\n"
                "  /v1/repo/elements/:\n"
                "    - uuid: " + kEntry + "\n"
                "      name: app\n"
                "      version: 1.0.0\n"
                "      status: ACTIVE\n"
                "      manifest:\n"
                "        name: app\n"
                "        version: 1.0.0\n"
                "        resources:\n"
                "          $core.compute.nodes:\n"
                "            app_node: {name: app_node, cores: 1}\n"
                "  /v1/em/elements/:\n"
                "    - {name: app, version: 1.0.0, status: ACTIVE, manifest: /v1/repo/elements/" + kEntry + "/}\n"
                "    - {name: bare, version: 1.0.0, status: ACTIVE}\n");
  }
  // Pairs with start_realm: the simulator lives for the whole suite, so each test clears what it
  // depends on with sim().reset().
  static void TearDownTestSuite() { stop_realm(); }

  // The log path handed to the fake editor through FAKE_EDITOR_LOG, which editor_calls() reads
  // back line by line.
  fs::path editor_log() const { return home.path() / "editor.log"; }
  // Where the fake editor copies the file as it received it, before its script runs. The first
  // test relies on this: the copy still says cores: 1, while the script changes the file to 4.
  fs::path editor_copy() const { return home.path() / "editor.copy"; }

  // `ee ...` with the fake editors first on PATH; `script` edits the file.
  testing_support::RunResult ee(std::vector<std::string> args, const std::string& script = "",
                                const std::string& status = "0", std::optional<std::string> input = std::nullopt) {
    // Puts the top-level command in front, so callers pass only the subcommand and its options.
    args.insert(args.begin(), "ee");
    // Forwards the optional stdin, and the editor environment built from the script and exit
    // status, to admin().
    return admin(args, std::move(input), editor_env(script, status));
  }
  std::map<std::string, std::string> editor_env(const std::string& script, const std::string& status = "0") const {
    // The fake editors' directory goes before the inherited PATH, so the names nano and vim
    // resolve to the fakes. The other variables pass the log path, the copy path, the shell script
    // run on the file (which gets the file as $1) and the exit status the fake returns.
    return {{"PATH", editors_dir() + ":" + std::getenv("PATH")},
            {"FAKE_EDITOR_LOG", editor_log().string()},
            {"FAKE_EDITOR_COPY", editor_copy().string()},
            {"FAKE_EDITOR_SCRIPT", script},
            {"FAKE_EDITOR_STATUS", status}};
  }
  // Taken from the source tree, so the editor scripts are used in place.
  static std::string editors_dir() { return (testing_support::source_dir() / "tests/support/editors").string(); }

  // The editor's name, arguments and the file's mode, as recorded.
  std::vector<std::string> editor_calls() const {
    std::vector<std::string> lines;
    // No log file means the editor never started; callers test that case with empty().
    if (!fs::exists(editor_log())) return lines;
    std::istringstream text(testing_support::read_file(editor_log()));
    // One entry per line of the log; a final newline adds no empty entry.
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The manifest the last edit action sent.
  static json sent_manifest() { return last_body("POST", kEdit)["manifest"]; }
};

}  // namespace

// Full edit round trip: the sed script raises cores from 1 to 4 in the file path the editor gets
// as $1.
TEST_F(EeEdit, EditSendsTheEditedManifestAndRemovesTheFile) {
  auto r = ee({"edit", "app"}, "sed -i 's/cores: 1/cores: 4/' \"$1\"");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element app was successfully edited")) << r.out;
  auto calls = editor_calls();
  // An edit run logs four lines; the first three are the editor name, the temporary file's path
  // (ending in .yaml) and its mode, owner read and write only.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "nano");
  EXPECT_EQ(calls[1].substr(calls[1].size() - 5), ".yaml");
  EXPECT_EQ(calls[2], "mode=600");
  // Once the command returns, both the file and its parent directory are gone. The command
  // therefore used a directory of its own for the edit.
  EXPECT_FALSE(fs::exists(calls[1]));
  EXPECT_FALSE(fs::exists(fs::path(calls[1]).parent_path()));
  // Keys in the order received.
  EXPECT_EQ(testing_support::read_file(editor_copy()),
            "name: app\nversion: 1.0.0\nresources:\n  $core.compute.nodes:\n    app_node:\n      name: app_node\n"
            "      cores: 1\n");
  // The JSON keeps the manifest's key order (name, version, resources), not sorted order, and
  // cores arrives as the number 4.
  EXPECT_EQ(sent_manifest().dump(),
            R"({"name":"app","version":"1.0.0","resources":{"$core.compute.nodes":{"app_node":{"name":"app_node","cores":4}}}})");

  // Unchanged, it is still sent; the editor's name in either case.
  sim().reset();
  // Removing the log makes editor_calls() hold only the next run's lines.
  fs::remove(editor_log());
  // The upper-case VIM still selects vim, which the log records in lower case. With no script the
  // file stays as written. Because sim().reset() kept the stored element, the manifest still
  // carries cores 4 from the first edit.
  r = ee({"edit", "app", "-e", "VIM"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(editor_calls()[0], "vim");
  EXPECT_EQ(last_body("POST", kEdit)["manifest"]["resources"]["$core.compute.nodes"]["app_node"]["cores"], 4);
}

TEST_F(EeEdit, FailuresSendNothingAndLeaveNoFile) {
  // Each case gives the arguments, the fake editor's script and exit status, the exit status
  // expected from ee, and text the output must contain. The cases are: editor exit 1; unparsable
  // YAML (checked only for "line"); an emptied file; define with editor exit 3; an element without
  // a manifest; an unknown element; and an editor outside the choices, which option parsing
  // rejects with status 2.
  struct Case {
    std::vector<std::string> args;
    std::string script, status;
    int exit_status;
    std::string message;
  } cases[] = {
      {{"edit", "app"}, "", "1", 1, "Editor nano exited with status 1; nothing was sent"},
      {{"edit", "app"}, "echo 'name: [unclosed' > \"$1\"", "0", 1, "line"},
      {{"edit", "app"}, ": > \"$1\"", "0", 1, "Manifest file must be a valid YAML dictionary"},
      {{"define", "app", "--resource-type", "$core.compute.sets", "--resource-name", "s"}, "", "3", 1, "Editor nano exited with status 3"},
      {{"edit", "bare"}, "", "0", 1, "Element bare has no manifest reference"},
      {{"edit", "nobody"}, "", "0", 1, "nobody"},
      {{"edit", "app", "-e", "emacs"}, "", "0", 2, "'emacs' is not one of 'nano' or 'vim'"},
  };
  for (const auto& c : cases) {
    // Clears the request log and the editor log, so last_body and editor_calls see only this case.
    sim().reset();
    fs::remove(editor_log());
    auto r = ee(c.args, c.script, c.status);
    EXPECT_EQ(r.status, c.exit_status) << c.message << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.message)) << c.message << "\n" << r.out << r.err;
    // None of these cases may send an edit, whether they stop before or after the editor.
    EXPECT_TRUE(last_body("POST", kEdit).is_null()) << c.message;
    auto calls = editor_calls();
    // Only runs that started the editor have a log with a path in it. Cases refused earlier leave
    // no log at all.
    if (calls.size() > 1) {
      // Counting from the end finds the path in both layouts. An edit logs four lines with the
      // path at index 1; define logs five, with a "+N" argument at index 1 and the path at index
      // 2. Either way the path is third from last.
      EXPECT_FALSE(fs::exists(calls[calls.size() - 3])) << c.message;
    }
  }
}

// With both --resource-type and --resource-name given there is no question, so stderr stays empty.
TEST_F(EeEdit, DefineWithTypeAndNameAsksNothing) {
  auto r = ee({"define", "app", "--resource-type", "$core.compute.nodes", "--resource-name", "web", "-e", "vim"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element app was successfully edited")) << r.out;
  EXPECT_EQ(r.err, "");
  auto calls = editor_calls();
  // One more line than an edit, because a jump-to-line argument comes before the path.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "vim");
  // Opened at the first line that names the new resource.
  std::string text = testing_support::read_file(editor_copy());
  // calls[1] looks like "+N": substr(1) drops the plus and stoi reads N, a 1-based line of the
  // copied file.
  int line = std::stoi(calls[1].substr(1));
  EXPECT_EQ(calls[1][0], '+');
  std::istringstream lines(text);
  std::string at;
  // Reading N lines leaves `at` holding line N; for example, N=7 stops on the seventh line.
  for (int i = 0; i < line; ++i) std::getline(lines, at);
  EXPECT_EQ(at, "    web:") << text;
  // The first "web" anywhere in the text sits four columns into that line, so no earlier line
  // names the new resource.
  EXPECT_EQ(text.find("web"), text.find("    web:") + 4) << text;
  // Read-only fields are left out; a field without an example is "".
  EXPECT_EQ(sent_manifest()["resources"]["$core.compute.nodes"]["web"].dump(),
            R"({"name":"web","description":"","project_id":"c0000000-0000-4000-8000-000000000001","cores":1,"ram":1024,"image":""})");
  // Defining a resource keeps the node already present in the stored manifest.
  EXPECT_TRUE(sent_manifest()["resources"]["$core.compute.nodes"].contains("app_node"));
}

TEST_F(EeEdit, DefineQuestionsAndEndsWithoutChange) {
  // The menu in schema order (2: sets), the proposed name "{manifest}_{kind}".
  auto r = ee({"define", "app"}, "", "0", "2\n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Select resource to define")) << r.out;
  // The name question goes to stderr, with the proposal in square brackets.
  EXPECT_TRUE(has(r.err, "Enter resource name [app_set]: ")) << r.err;
  // The new set carries only its example values, replicas 3 and cores 2, under the accepted name.
  EXPECT_EQ(sent_manifest()["resources"]["$core.compute.sets"].dump(),
            R"({"app_set":{"name":"app_set","replicas":3,"cores":2}})");

  // Each case ends with status 0 and a notice on stdout, before the editor starts or anything is
  // sent.
  struct Case {
    std::vector<std::string> args;
    std::string input, message;
  } cases[] = {
      {{"define", "app"}, "\n", "No resource type selected, aborting"},
      {{"define", "app", "--resource-type", "$core.dns.zones"}, "", "Resource type $core.dns.zones not found"},
      {{"define", "app", "--resource-type", "$core.compute.nodes", "--resource-name", "app_node"}, "",
       "Resource app_node with type $core.compute.nodes already exists"},
  };
  for (const auto& c : cases) {
    // Passes true, so the app_set just defined does not carry into these cases.
    sim().reset(true);
    fs::remove(editor_log());
    r = ee(c.args, "", "0", c.input);
    EXPECT_EQ(r.status, 0) << c.message << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.message)) << c.message << "\n" << r.out;
    EXPECT_TRUE(last_body("POST", kEdit).is_null()) << c.message;
    // None of these cases start the editor, so no log file is created.
    EXPECT_TRUE(editor_calls().empty()) << c.message;
  }
}

TEST_F(EeEdit, NameLineOnATerminal) {
  // This test needs a real terminal, so it runs the built binary in a tmux pane; it is skipped
  // where tmux is missing.
  if (testing_support::run_program({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
  // The line starts with the proposal; Backspace and typing change it.
  std::string cmd;
  // The pane's shell gets the same fake-editor variables as env assignments, each value in single
  // quotes.
  for (const auto& [k, v] : editor_env("")) cmd += k + "='" + v + "' ";
  fs::path out = home.path() / "after";
  // After the client exits, the shell prints its exit status and writes `stty -a` to a file. It
  // then sleeps, so the pane stays open while the test reads the screen.
  cmd += "HOME='" + home.path().string() + "' ZANDREL_PAUSE_SCALE=0.01 '" + testing_support::zandrel_binary().string() +
         "' -e " + sim().url() + " -u admin -p s3cret ee define app --resource-type '$core.compute.nodes'; echo \"exit=$?\"; "
         "stty -a > '" + out.string() + "'; sleep 5";
  testing_support::TmuxSession tmux(cmd);
  ASSERT_TRUE(tmux.ok()) << tmux.error();
  // The proposal app_node is already on the line after the prompt, ready to edit.
  ASSERT_TRUE(tmux.wait_for("Enter resource name: app_node")) << tmux.screen();
  // Four Backspaces erase "node", leaving "app_". Typing "db" then gives "app_db", which is the
  // name that must be sent.
  tmux.send({"BSpace", "BSpace", "BSpace", "BSpace"});
  tmux.send({"db"}, true);
  tmux.send({"Enter"});
  ASSERT_TRUE(tmux.wait_for("exit=0")) << tmux.screen();
  EXPECT_TRUE(has(tmux.screen(), "Element app was successfully edited")) << tmux.screen();
  EXPECT_TRUE(sent_manifest()["resources"]["$core.compute.nodes"].contains("app_db")) << sent_manifest().dump();

  // Ctrl-C at the question ends with the notice, the terminal restored.
  sim().reset();
  testing_support::TmuxSession again(cmd);
  ASSERT_TRUE(again.wait_for("Enter resource name: app_node")) << again.screen();
  // Ctrl-C at the question must give exit status 1 and "Aborted!", and send no edit.
  again.send({"C-c"});
  ASSERT_TRUE(again.wait_for("exit=1")) << again.screen();
  EXPECT_TRUE(has(again.screen(), "Aborted!")) << again.screen();
  EXPECT_TRUE(last_body("POST", kEdit).is_null());
  std::string stty;
  // The stty output appears only after the client exits. The loop polls up to 50 times at 50 ms,
  // about 2.5 seconds in all.
  for (int i = 0; i < 50 && stty.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(out)) stty = testing_support::read_file(out);
  }
  // " icanon" and " echo " appear without a leading '-', so canonical mode and echo are back on
  // after the interrupt.
  EXPECT_TRUE(has(stty, " icanon") && has(stty, " echo ")) << stty;
}
