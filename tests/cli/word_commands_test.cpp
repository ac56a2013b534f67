#include <gtest/gtest.h>

#include "cli/app_command.h"
#include "cli_test_util.h"

namespace korvel {
namespace {

using testing::Args;
using testing::parse_main_ok;

Result<AppCommand> words(const Args& args) { return parse_word_command(parse_main_ok(args)); }

template <class V>
V expect_variant(const Args& args) {
  auto r = words(args);
  if (!r.ok()) {
    ADD_FAILURE() << "error: " << r.error().message();
    return V{};
  }
  const V* v = std::get_if<V>(&r.value().value);
  if (!v) {
    ADD_FAILURE() << "wrong variant " << r.value().value.index() << " for " << testing::join_args(args);
    return V{};
  }
  return *v;
}

std::string expect_usage(const Args& args) {
  auto r = words(args);
  if (r.ok()) {
    ADD_FAILURE() << "expected a usage error for " << testing::join_args(args);
    return {};
  }
  EXPECT_EQ(r.error().kind(), OutcomeKind::Usage);
  return r.error().message();
}

TEST(WordCommands, EveryWordSelectsItsVariantInAnyCase) {
  struct Case {
    Args args;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {{"auth"}, 1},     {{"doctor"}, 2},       {{"DIAGNOSE"}, 2},     {{"install", "x"}, 3},
      {{"INFO", "x"}, 4}, {{"Info", "x"}, 4},   {{"iNfO", "x"}, 4},    {{"hash", "f"}, 5},
      {{"extract", "a"}, 6}, {{"history"}, 7},  {{"clean"}, 8},        {{"config"}, 9},
      {{"netprobe", "u"}, 10}, {{"bench", "u"}, 11}, {{"profiles"}, 12}, {{"queue"}, 13},
      {{"resume"}, 14},  {{"server"}, 15},      {{"tui"}, 16},         {{"-q", "throttle"}, 17},
      {{"pip", "x"}, 18}, {{"pypi", "x"}, 18},  {{"brew", "x"}, 19},
  };
  for (const auto& c : cases) {
    auto r = words(c.args);
    ASSERT_TRUE(r.ok()) << testing::join_args(c.args) << ": " << r.error().message();
    EXPECT_EQ(r.value().value.index(), c.index) << testing::join_args(c.args);
  }
}

TEST(WordCommands, OtherFirstWordsAreDownloads) {
  for (const Args& args : {Args{}, Args{"version"}, Args{"ab"}, Args{"installer1"},
                           Args{"https://x/y", "info"}, Args{"diagnoses"}}) {
    auto d = expect_variant<AppCommand::Download>(args);
    EXPECT_EQ(d.cli.targets, args);
  }
  Cli cli = parse_main_ok({"-c", "4", "--json", "url"});
  auto r = parse_word_command(cli);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<AppCommand::Download>(r.value().value).cli, cli);
}

TEST(WordCommands, Operands) {
  EXPECT_EQ(expect_variant<AppCommand::Install>({"install", "astral-sh/uv", "extra"}).target, "astral-sh/uv");
  EXPECT_EQ(expect_variant<AppCommand::Hash>({"hash", "./f.tgz"}).file, "./f.tgz");
  EXPECT_EQ(expect_variant<AppCommand::Netprobe>({"netprobe", "https://h/x"}).url, "https://h/x");

  auto e1 = expect_variant<AppCommand::Extract>({"extract", "a.zip"});
  EXPECT_EQ(e1.archive, "a.zip");
  EXPECT_FALSE(e1.destination);
  EXPECT_EQ(expect_variant<AppCommand::Extract>({"-o", "out", "extract", "a.zip"}).destination, "out");
  EXPECT_EQ(expect_variant<AppCommand::Extract>({"-o", "out", "extract", "a.zip", "e"}).destination, "e");
  EXPECT_EQ(expect_variant<AppCommand::Clean>({"clean"}).directory, std::nullopt);
  EXPECT_EQ(expect_variant<AppCommand::Clean>({"clean", "-o", "o"}).directory, "o");
  EXPECT_EQ(expect_variant<AppCommand::Clean>({"clean", "d", "-o", "o"}).directory, "d");

  EXPECT_EQ(expect_variant<AppCommand::History>({"history"}).limit, std::nullopt);
  EXPECT_EQ(expect_variant<AppCommand::History>({"history", "--", "-5"}).limit, -5);
  EXPECT_EQ(expect_variant<AppCommand::History>({"history", "+7"}).limit, 7);

  auto auth = expect_variant<AppCommand::Auth>({"auth"});
  EXPECT_EQ(auth.action, AuthAction::Status);
  EXPECT_FALSE(auth.service);
  auth = expect_variant<AppCommand::Auth>({"auth", "SET", "GitHub"});
  EXPECT_EQ(auth.action, AuthAction::Set);
  EXPECT_EQ(auth.service, "GitHub");

  auto cfg = expect_variant<AppCommand::Config>({"config"});
  EXPECT_EQ(cfg.action, ConfigAction::Show);
  cfg = expect_variant<AppCommand::Config>({"config", "Reset-Hosts"});
  EXPECT_EQ(cfg.action, ConfigAction::ResetHosts);
  cfg = expect_variant<AppCommand::Config>({"config", "set", "Key", "Value", "x"});
  EXPECT_EQ(cfg.action, ConfigAction::Set);
  EXPECT_EQ(cfg.key, "Key");
  EXPECT_EQ(cfg.value, "Value");

  auto prof = expect_variant<AppCommand::Profiles>({"profiles", "MyHost"});
  EXPECT_EQ(prof.host, "myhost");
  EXPECT_FALSE(prof.reset);
  prof = expect_variant<AppCommand::Profiles>({"profiles", "RESET", "MyHost"});
  EXPECT_EQ(prof.host, "MyHost");
  EXPECT_TRUE(prof.reset);
  prof = expect_variant<AppCommand::Profiles>({"profiles", "list", "x"});
  EXPECT_FALSE(prof.host || prof.reset);

  auto q = expect_variant<AppCommand::Queue>({"queue"});
  EXPECT_EQ(q.action, QueueAction::List);
  EXPECT_TRUE(q.args.empty());
  q = expect_variant<AppCommand::Queue>({"queue", "add", "x", "y"});
  EXPECT_EQ(q.action, QueueAction::Add);
  EXPECT_EQ(q.args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(expect_variant<AppCommand::Queue>({"queue", "LaunchD-Plist"}).action, QueueAction::LaunchdPlist);

  EXPECT_TRUE(expect_variant<AppCommand::Resume>({"resume"}).targets.empty());
  EXPECT_EQ(expect_variant<AppCommand::Resume>({"resume", "a", "b"}).targets,
            (std::vector<std::string>{"a", "b"}));

  auto srv = expect_variant<AppCommand::Server>({"server", "extra"});
  EXPECT_EQ(srv.host, "127.0.0.1");
  EXPECT_EQ(srv.port, 8000);
  EXPECT_FALSE(srv.reload);
  srv = expect_variant<AppCommand::Server>({"server", "--host", "0.0.0.0", "--port", "9", "--reload"});
  EXPECT_EQ(srv.host, "0.0.0.0");
  EXPECT_EQ(srv.port, 9);
  EXPECT_TRUE(srv.reload);

  // The main grammar takes "--" itself, so throttle options follow it.
  auto th = expect_variant<AppCommand::Throttle>({"--json", "throttle", "--", "full", "--isp", "X"});
  EXPECT_EQ(th.cli.subcommand, ThrottleMode::Full);
  EXPECT_EQ(th.cli.isp, "X");
  EXPECT_FALSE(th.cli.json);
}

TEST(WordCommands, PipAndBrew) {
  auto pip = expect_variant<AppCommand::Pip>({"pip", "install", "a", "b", "install"});
  EXPECT_EQ(pip.action, PipAction::Install);
  EXPECT_EQ(pip.packages, std::vector<std::string>{"pip:a"});
  EXPECT_FALSE(pip.pypi_word);
  pip = expect_variant<AppCommand::Pip>({"PyPI", "UPGRADE", "Requests"});
  EXPECT_EQ(pip.action, PipAction::Upgrade);
  EXPECT_EQ(pip.packages, std::vector<std::string>{"pip:Requests"});
  EXPECT_TRUE(pip.pypi_word);
  pip = expect_variant<AppCommand::Pip>({"pypi", "requests", "--", "-U", ""});
  EXPECT_EQ(pip.action, PipAction::Passthrough);
  EXPECT_EQ(pip.packages, (std::vector<std::string>{"pip:requests", "-U", "pip:"}));

  auto brew = expect_variant<AppCommand::Brew>({"brew", "foo"});
  EXPECT_EQ(brew.action, BrewAction::List);
  EXPECT_FALSE(brew.formula);
  brew = expect_variant<AppCommand::Brew>({"brew", "upgrade"});
  EXPECT_EQ(brew.action, BrewAction::Upgrade);
  EXPECT_FALSE(brew.formula);
  brew = expect_variant<AppCommand::Brew>({"brew", "Install", "Wget"});
  EXPECT_EQ(brew.action, BrewAction::Install);
  EXPECT_EQ(brew.formula, "Wget");
  brew = expect_variant<AppCommand::Brew>({"brew", "update", "x"});
  EXPECT_EQ(brew.action, BrewAction::Update);
  EXPECT_FALSE(brew.formula);
}

TEST(WordCommands, UsageTextsKeepTheirSpacing) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"install"}, "  Usage: krv install <target> [--yes]\n"},
      {{"info"}, "  Usage: krv info <target>\n"},
      {{"hash"}, "  Usage: krv hash <file>\n"},
      {{"extract"}, "  Usage: krv extract <archive> \n"},
      {{"netprobe"}, "  Usage: krv netprobe <url> [--duration 60] [--http3-probe]\n"},
      {{"bench"}, "  Usage: krv bench <url> [--watchdog v1,v2,off] [--duration 60]\n"},
      {{"brew"}, "  Usage: krv brew  <formula>\n"},
      {{"brew", "INSTALL"}, "  Usage: krv brew INSTALL <formula>\n"},
      {{"pip"}, "  Usage: krv pip  <package>\n"},
      {{"PIP"}, "  Usage: krv pip  <package>\n"},
      {{"PyPI", "Install"}, "  Usage: krv pypi Install <package>\n"},
      {{"pip", "upgrade"}, "  Usage: krv pip upgrade <package>\n"},
      {{"history", "abc"}, "  Invalid history limit: 'abc'\n"},
      {{"history", ""}, "  Invalid history limit: ''\n"},
      {{"history", "+"}, "  Invalid history limit: '+'\n"},
      {{"history", "1 2"}, "  Invalid history limit: '1 2'\n"},
      {{"history", "9223372036854775808"}, "  Invalid history limit: '9223372036854775808'\n"},
      {{"config", "Bogus"},
       "  Error: Unknown config action: 'bogus' (expected show, set, reset, or reset-hosts)\n"},
      {{"config", "it's"},
       "  Error: Unknown config action: \"it's\" (expected show, set, reset, or reset-hosts)\n"},
      {{"config", "a'b\"c"},
       "  Error: Unknown config action: 'a\\'b\"c' (expected show, set, reset, or reset-hosts)\n"},
      {{"queue", "FOO"},
       "  Unknown queue action: 'foo' (expected add, list, remove, pause, resume, run, or "
       "\nlaunchd-plist)\n"},
      {{"auth", "Login"}, "  Unknown auth action 'login'. Use: krv auth set|status|remove\n"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(expect_usage(args), text) << testing::join_args(args);
}

TEST(WordCommands, ThrottleWordErrorsUseTheParsersText) {
  const std::string text = expect_usage({"-q", "throttle", "--", "--bogus"});
  EXPECT_TRUE(text.starts_with("error: unexpected argument '--bogus' found\n\nUsage: krv throttle "))
      << text;
  EXPECT_TRUE(text.ends_with("For more information, try '--help'.\n"));
  const std::string help = expect_usage({"-q", "throttle", "--", "-h"});
  EXPECT_TRUE(help.starts_with("usage: krv throttle [-h]")) << help;
}

TEST(WordCommands, HelpersAndActionNames) {
  EXPECT_EQ(pip_passthrough_args({"a", "-b", ""}), (std::vector<std::string>{"pip:a", "-b", "pip:"}));
  EXPECT_EQ(invalid_history_limit_error("x").message(), "  Invalid history limit: 'x'\n");
  EXPECT_EQ(to_text(ConfigAction::ResetHosts), "reset-hosts");
  EXPECT_EQ(to_text(QueueAction::LaunchdPlist), "launchd-plist");
  EXPECT_EQ(to_text(BrewAction::List), "list");
  EXPECT_EQ(static_cast<int>(QueueAction::Run), 5);
  EXPECT_EQ(std::variant_size_v<decltype(AppCommand::value)>, 21u);
}

}  // namespace
}  // namespace korvel
