#include "app/args.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.arguments).command, c.command);
  // A name given twice through its alias counts as twice.
  auto twice = parse_args({"--site", "us1", "--region", "eu1"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(twice));
  EXPECT_EQ(std::get<ParseExit>(twice).status, 2);
}

}  // namespace
}  // namespace norvane
