/*
 * Checks the agent's command-line parser against a table of argument lists, then the rule for
 * opening the panel and the usage text. Each table row pairs its arguments with an outcome and the
 * flags they should leave. The loop compares flags for the Run outcome alone: a Usage row must
 * carry an error text instead, and a Help row is judged by its outcome.
 */
#include "cmd/agent/flags.h"

#include <gtest/gtest.h>

namespace vn::agent {
namespace {

using Outcome = ParsedFlags::Outcome;

struct FlagCase {
  std::vector<std::string> args;
  Outcome outcome;
  Flags expected;
};

// Applies one change to default flags, so a row names just what differs and the remaining fields
// are checked to have kept their defaults.
Flags with(std::function<void(Flags&)> change) {
  Flags flags;
  change(flags);
  return flags;
}

TEST(Flags, TableOfCommandLines) {
  // When a switch is given twice the last value wins: --embedded=TRUE followed by -embedded=0 ends
  // up off. A lone "-" counts as a non-flag argument, whereas three dashes or an empty name before
  // the equals sign are usage errors.
  const std::vector<FlagCase> cases = {
      {{}, Outcome::Run, Flags{}},
      {{"-embedded"}, Outcome::Run, with([](Flags& f) { f.embedded = true; })},
      {{"--embedded"}, Outcome::Run, with([](Flags& f) { f.embedded = true; })},
      {{"-relay", "wss://r/x"}, Outcome::Run, with([](Flags& f) { f.relay = "wss://r/x"; })},
      {{"--relay=wss://r/x"}, Outcome::Run, with([](Flags& f) { f.relay = "wss://r/x"; })},
      {{"-listen=127.0.0.1:9"}, Outcome::Run, with([](Flags& f) { f.listen = "127.0.0.1:9"; })},
      {{"-relay="}, Outcome::Run, Flags{}},
      // explicit switch values, only after an equals sign
      {{"-no-browser=false"}, Outcome::Run, Flags{}},
      {{"-no-browser=1", "-session=t"}, Outcome::Run, with([](Flags& f) { f.noBrowser = f.session = true; })},
      {{"--embedded=TRUE", "-embedded=0"}, Outcome::Run, Flags{}},
      // a blank after a switch ends the flags: "false" is the first non-flag argument
      {{"-no-browser", "false", "-embedded"}, Outcome::Run, with([](Flags& f) { f.noBrowser = true; })},
      // the flags without effect are accepted
      {{"-install", "-uninstall", "-service", "-from", "x.exe"}, Outcome::Run, with([](Flags& f) {
         f.install = f.uninstall = f.service = true;
         f.from = "x.exe";
       })},
      {{"-update-watchdog"}, Outcome::Run, with([](Flags& f) { f.updateWatchdog = true; })},
      // parsing stops at the first non-flag argument, or after "--"
      {{"word", "-embedded"}, Outcome::Run, Flags{}},
      {{"--", "-embedded"}, Outcome::Run, Flags{}},
      {{"-", "-embedded"}, Outcome::Run, Flags{}},
      {{"-h"}, Outcome::Help, Flags{}},
      {{"--help"}, Outcome::Help, Flags{}},
      {{"-bogus"}, Outcome::Usage, Flags{}},
      {{"-relay"}, Outcome::Usage, Flags{}},
      {{"-embedded=yes"}, Outcome::Usage, Flags{}},
      {{"---embedded"}, Outcome::Usage, Flags{}},
      {{"-=x"}, Outcome::Usage, Flags{}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    ParsedFlags parsed = parseFlags(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    if (c.outcome == Outcome::Usage) {
      EXPECT_FALSE(parsed.error.empty());
      continue;
    }
    if (c.outcome != Outcome::Run) continue;
    const Flags& got = parsed.flags;
    // The flags are compared field by field, so a failure names the field, and a field added to
    // Flags goes unchecked until it gets a line here.
    EXPECT_EQ(got.relay, c.expected.relay);
    EXPECT_EQ(got.listen, c.expected.listen);
    EXPECT_EQ(got.noBrowser, c.expected.noBrowser);
    EXPECT_EQ(got.install, c.expected.install);
    EXPECT_EQ(got.uninstall, c.expected.uninstall);
    EXPECT_EQ(got.from, c.expected.from);
    EXPECT_EQ(got.service, c.expected.service);
    EXPECT_EQ(got.session, c.expected.session);
    EXPECT_EQ(got.updateWatchdog, c.expected.updateWatchdog);
    EXPECT_EQ(got.embedded, c.expected.embedded);
  }
}

TEST(Flags, OnlyAnAgentRunningAloneOpensItsPanel) {
  // The first two rows show that the value of -no-browser counts and not its presence: "=false"
  // behaves like leaving it out.
  for (auto [args, opens] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{}, true},
           {{"-no-browser=false"}, true},
           {{"-no-browser"}, false},
           {{"-session"}, false},
           {{"-embedded"}, false},
       }) {
    EXPECT_EQ(opensPanel(parseFlags(args).flags), opens) << (args.empty() ? "" : args[0]);
  }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  std::string usage = flagUsage("varnelo-agent");
  // The names are searched as plain substrings with their leading dash. "-install" does not occur
  // inside "-uninstall", so that entry cannot stand in for it.
  for (const char* name : {"-relay", "-listen", "-no-browser", "-install", "-uninstall", "-from", "-service",
                           "-session", "-update-watchdog", "-embedded"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  // These two texts belong to the help itself, so a listing of bare flag names would not pass.
  EXPECT_NE(usage.find("127.0.0.1:47823"), std::string::npos);
  EXPECT_NE(usage.find("URL wss:// do relay"), std::string::npos);
}

}  // namespace
}  // namespace vn::agent
