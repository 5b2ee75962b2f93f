/*
 * Checks parse_args from the outside: which Args fields each option and alias fills, which
 * subcommand is chosen, the exact first error line of a refused command line, and that an option's
 * own name is never taken as the value of the option before it. parse_ok expects an Args and
 * parse_refused expects a ParseExit, capturing stderr to compare its first line. Each hands back a
 * default value on the other outcome, so a loop of cases keeps running and reports every failing
 * case.
 */
#include "app/args.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

// EXPECT_TRUE records a failure without stopping the test; the default Args then avoids the
// bad_variant_access that std::get would throw.
Args parse_ok(const std::vector<std::string>& arguments) {
  auto parsed = parse_args(arguments);
  EXPECT_TRUE(std::holds_alternative<Args>(parsed));
  return std::holds_alternative<Args>(parsed) ? std::get<Args>(parsed) : Args{};
}

TEST(ParseArgs, AliasesFillTheSameFields) {
  Args args = parse_ok({"--region", "eu1", "--test-drive", "Demo", "--local"});
  EXPECT_EQ(args.site, "eu1");
  EXPECT_EQ(args.test_drive, "Demo");
  EXPECT_TRUE(args.local);
  EXPECT_FALSE(args.command);

  // An empty argument does not start with a dash, so it is a value and not an option name; the
  // hidden alias stores a present empty string rather than leaving the field absent.
  args = parse_ok({"--audience", "", "--datacenter", "eu1.prod"});
  EXPECT_EQ(args.internal_auth_audience, "");
  EXPECT_EQ(args.internal_auth_datacenter, "eu1.prod");

  args = parse_ok({"--internal-auth-audience", "a", "--internal-auth-datacenter", "d",
                   "--endpoint-path", "/p", "--custom-domain", "acme.example"});
  EXPECT_EQ(args.internal_auth_audience, "a");
  EXPECT_EQ(args.internal_auth_datacenter, "d");
  EXPECT_EQ(args.endpoint_path, "/p");
  EXPECT_EQ(args.custom_domain, "acme.example");
  EXPECT_FALSE(args.site);
}

TEST(ParseArgs, SubcommandsComeAfterTheOptions) {
  struct Case {
    std::vector<std::string> arguments;
    Command command;
  } cases[] = {
      {{"show-logs-path"}, Command::ShowLogsPath},
      {{"show-config-path"}, Command::ShowConfigPath},
      {{"logout"}, Command::Logout},
      {{"--force-oauth", "login"}, Command::Login},
  };
  // Options come before the subcommand, as in --force-oauth login, and each of the four names maps
  // to its own Command.
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.arguments).command, c.command);
  // A name given twice through its alias counts as twice.
  auto twice = parse_args({"--site", "us1", "--region", "eu1"});
  // The name and its alias exclude each other, so giving both ends the parse with status 2 instead
  // of returning Args.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(twice));
  EXPECT_EQ(std::get<ParseExit>(twice).status, 2);
}

// The status and the first line written to stderr of a parse that must fail.
struct Refusal {
  int status = -1;
  std::string first_line;
};

// Returns status -1 when the parse succeeded, so the status check fails for that case.
Refusal parse_refused(const std::vector<std::string>& arguments) {
  ::testing::internal::CaptureStderr();
  auto parsed = parse_args(arguments);
  std::string err = ::testing::internal::GetCapturedStderr();
  if (!std::holds_alternative<ParseExit>(parsed)) return {};
  return {std::get<ParseExit>(parsed).status, err.substr(0, err.find('\n'))};
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += argument + " ";
  return text;
}

// Hidden options and aliases appear in the messages under the name typed on the command line. A
// site outside SITE_IDS, such as upper-case US1, is refused with the whole list in declaration
// order. An option given last with no value reports the type name set for it.
TEST(ParseArgs, ErrorsNameHiddenOptionsAndAliasesAsTyped) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--internal-auth-audience", "a", "--force-oauth"},
       "error: --force-oauth excludes --internal-auth-audience"},
      {{"--audience", "a", "--force-refresh"}, "error: --force-refresh excludes --audience"},
      {{"--datacenter", "d", "--site", "us1"}, "error: --site excludes --datacenter"},
      {{"--internal-auth-datacenter", "d", "--region", "us1"},
       "error: --region excludes --internal-auth-datacenter"},
      {{"--region", "eu1", "--custom-domain", "acme.example"},
       "error: --region excludes --custom-domain"},
      {{"--site", "us1", "--region", "eu1"}, "error: --site excludes --region"},
      {{"--audience", "a", "--internal-auth-audience", "b"},
       "error: --internal-auth-audience excludes --audience"},
      {{"--region", "US1"}, "error: --region: US1 not in {us1,eu1,us3,us5,ap1,ap2,staging}"},
      {{"--test-drive"}, "error: --test-drive: 1 required TEST_DRIVE missing"},
      {{"--audience"}, "error: --audience: 1 required INTERNAL_AUTH_AUDIENCE missing"},
      {{"--datacenter"}, "error: --datacenter: 1 required INTERNAL_AUTH_DATACENTER missing"},
  };
  for (const auto& c : cases) {
    Refusal refusal = parse_refused(c.arguments);
    EXPECT_EQ(refusal.status, 2) << joined(c.arguments);
    EXPECT_EQ(refusal.first_line, c.message) << joined(c.arguments);
  }
}

TEST(ParseArgs, AnOptionNameIsNoValueOfTheOptionBeforeIt) {
  const std::vector<std::vector<std::string>> refused = {
      {"--endpoint-path", "--force-oauth"},
      {"--endpoint-path", "--local", "--site", "us1"},
      {"--site", "--custom-domain", "acme.example"},
      {"--custom-domain", "-h"},
      {"--custom-domain", "--version"},
      {"--test-drive", "--region", "eu1"},
      {"--audience", "--datacenter", "d"},
      {"--internal-auth-datacenter", "--audience", "a"},
      {"--local", "--endpoint-path", "--endpoint-path", "x"},
  };
  // Every case starts with an option that needs a value, except the one starting with the flag
  // --local, which takes none; there the second argument is the option left without a value.
  for (const auto& arguments : refused) {
    Refusal refusal = parse_refused(arguments);
    EXPECT_EQ(refusal.status, 2) << joined(arguments);
    // The option that lost its value is named, as when it comes last.
    std::string missing = arguments[0] == "--local" ? arguments[1] : arguments[0];
    EXPECT_TRUE(refusal.first_line.starts_with("error: " + missing + ": 1 required "))
        << joined(arguments) << refusal.first_line;
  }

  // Given with "=", other dashed texts and texts after a value are taken as written.
  Args args = parse_ok({"--endpoint-path=--force-oauth", "--test-drive", "--not-an-option",
                        "--custom-domain", "-x", "--force-refresh"});
  EXPECT_EQ(args.endpoint_path, "--force-oauth");
  EXPECT_EQ(args.test_drive, "--not-an-option");
  EXPECT_EQ(args.custom_domain, "-x");
  EXPECT_TRUE(args.force_refresh);
  EXPECT_FALSE(args.force_oauth);
  // --force-oauth=1 contains '=', so it is not looked up as an option name and becomes the
  // datacenter text.
  args = parse_ok({"--audience=--site", "--datacenter", "--force-oauth=1"});
  EXPECT_EQ(args.internal_auth_audience, "--site");
  EXPECT_EQ(args.internal_auth_datacenter, "--force-oauth=1");
}

}  // namespace
}  // namespace norvane
