// The command line on CLI11. Hidden options and the hidden aliases (--region, --audience,
// --datacenter) are separate options bound to the same fields, so that help shows only the
// public names. They sit in a named group that help leaves out, not in CLI11's nameless group:
// CLI11 gives options of that group an empty name, and its error messages would name nothing.
#include "app/args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sites/sites.h"

namespace norvane {
namespace {

struct CommandEntry {
  Command command;
  const char* name;
  const char* help;
};

constexpr CommandEntry COMMANDS[] = {
    {Command::ShowLogsPath, "show-logs-path", "Print the absolute path to the logs directory"},
    {Command::ShowConfigPath, "show-config-path",
     "Print the absolute path to the local config file"},
    {Command::Logout, "logout", "Clear all stored OAuth tokens"},
    {Command::Login, "login", "Perform OAuth login interactively"},
};

const std::vector<std::string> SITE_IDS = {"us1", "eu1", "us3", "us5", "ap1", "ap2", "staging"};

constexpr const char* HIDDEN_GROUP = "hidden";

// Binds an optional text option; CLI11 fills a plain string, and `given` tells it was there.
struct TextOption {
  std::string value;
  CLI::Option* option = nullptr;
};

std::optional<std::string> value_of(const TextOption& text) {
  if (text.option == nullptr || text.option->count() == 0) return std::nullopt;
  return text.value;
}

// The first of several options (a name and its hidden alias) that was given.
std::optional<std::string> value_of(const TextOption& primary, const TextOption& alias) {
  if (auto value = value_of(primary)) return value;
  return value_of(alias);
}

// CLI11 takes the argument after an option as its value whatever it is, so that
// "--endpoint-path --force-oauth" would run with the path "--force-oauth", and save it. An
// argument that is exactly the name of one of the program's options is not a value: the option
// before it misses its value, as in most command-line parsers. "--name=value" is taken as
// written, which is the way to give such a value on purpose.
void reject_option_names_as_values(const CLI::App& app, const std::vector<std::string>& arguments) {
  auto option_named = [&app](const std::string& argument) -> const CLI::Option* {
    if (!argument.starts_with('-') || argument.find('=') != std::string::npos) return nullptr;
    return app.get_option_no_throw(argument);
  };
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--") return;  // the rest are positional arguments
    const CLI::Option* option = option_named(arguments[i]);
    if (option == nullptr || option->get_items_expected_min() == 0) continue;
    if (option_named(arguments[i + 1]) != nullptr) {
      throw CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), 1, option->get_type_name());
    }
    ++i;  // the value
  }
}

// Help in the usual layout of command-line tools: usage, commands, then options with their value
// names in angle brackets. Hidden options are left out.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    bool top = app->get_parent() == nullptr;
    std::string out = app->get_description() + "\n\nUsage: " + std::string(PROGRAM_NAME);
    if (!top) out += " " + app->get_name();
    out += " [OPTIONS]";
    auto commands = app->get_subcommands([](const CLI::App*) { return true; });
    if (!commands.empty()) out += " [COMMAND]";
    out += "\n";

    std::vector<std::pair<std::string, std::string>> rows;
    if (!commands.empty()) {
      out += "\nCommands:\n";
      for (const auto* command : commands)
        rows.emplace_back(command->get_name(), command->get_description());
      out += table(rows);
      rows.clear();
    }
    out += "\nOptions:\n";
    auto options = app->get_options([](const CLI::Option* o) {
      return o->get_group() != HIDDEN_GROUP && !o->get_lnames().empty();
    });
    // Help and version come last, as users expect.
    std::stable_partition(options.begin(), options.end(),
                          [](const CLI::Option* o) { return o->get_snames().empty(); });
    for (const auto* option : options) {
      std::string names =
          option->get_snames().empty() ? "    " : "-" + option->get_snames()[0] + ", ";
      names += "--" + option->get_lnames()[0];
      if (!option->get_option_text().empty()) names += " " + option->get_option_text();
      std::string description = option->get_description();
      if (option->get_lnames()[0] == "site") {
        description += fmt::format(" [possible values: {}]", fmt::join(SITE_IDS, ", "));
      }
      rows.emplace_back(names, description);
    }
    return out + table(rows);
  }

 private:
  static std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string out;
    for (const auto& [left, right] : rows) {
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
    return out;
  }
};

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments) {
  CLI::App app{std::string(PROGRAM_ABOUT), std::string(PROGRAM_NAME)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION),
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  app.formatter(std::make_shared<HelpFormatter>());

  Args args;
  TextOption site, region, custom_domain, endpoint_path, test_drive, audience, audience_alias,
      datacenter, datacenter_alias;
  site.option = app.add_option("--site", site.value, "Norvane site")
                    ->option_text("<SITE>")
                    ->check(CLI::IsMember(SITE_IDS));
  region.option = app.add_option("--region", region.value, "Norvane site")
                      ->type_name("SITE")
                      ->check(CLI::IsMember(SITE_IDS))
                      ->group(HIDDEN_GROUP);
  custom_domain.option =
      app.add_option("--custom-domain", custom_domain.value,
                     fmt::format("Custom domain (ex: acme-corp.{})", PRIMARY_DOMAIN))
          ->option_text("<CUSTOM_DOMAIN>");
  endpoint_path.option =
      app.add_option("--endpoint-path", endpoint_path.value,
                     "Custom endpoint path (default: api/unstable/mcp-server/mcp)")
          ->option_text("<ENDPOINT_PATH>");
  app.add_flag("--local", args.local, "Connect to localhost:8080 while using staging credentials")
      ->group(HIDDEN_GROUP);
  auto* force_oauth = app.add_flag("--force-oauth", args.force_oauth,
                                   "Force usage of OAuth, even if API_KEY and APP_KEY are provided "
                                   "via environment variables");
  auto* force_refresh = app.add_flag("--force-refresh", args.force_refresh,
                                     "Force refresh of the existing OAuth token");
  test_drive.option = app.add_option("--test-drive", test_drive.value,
                                     "Test drive mode - adds custom header to requests")
                          ->type_name("TEST_DRIVE")
                          ->group(HIDDEN_GROUP);
  const char* audience_help = "Audience to target for internal service authentication";
  const char* datacenter_help = "Datacenter to target for internal service authentication";
  audience.option = app.add_option("--internal-auth-audience", audience.value, audience_help)
                        ->type_name("INTERNAL_AUTH_AUDIENCE")
                        ->group(HIDDEN_GROUP);
  audience_alias.option = app.add_option("--audience", audience_alias.value, audience_help)
                              ->type_name("INTERNAL_AUTH_AUDIENCE")
                              ->group(HIDDEN_GROUP);
  datacenter.option =
      app.add_option("--internal-auth-datacenter", datacenter.value, datacenter_help)
          ->type_name("INTERNAL_AUTH_DATACENTER")
          ->group(HIDDEN_GROUP);
  datacenter_alias.option = app.add_option("--datacenter", datacenter_alias.value, datacenter_help)
                                ->type_name("INTERNAL_AUTH_DATACENTER")
                                ->group(HIDDEN_GROUP);

  // A name and its alias are one option: giving both is giving it twice.
  region.option->excludes(site.option);
  audience_alias.option->excludes(audience.option);
  datacenter_alias.option->excludes(datacenter.option);
  for (auto* site_name : {site.option, region.option}) site_name->excludes(custom_domain.option);
  for (auto* internal :
       {audience.option, audience_alias.option, datacenter.option, datacenter_alias.option}) {
    for (auto* other : {site.option, region.option, force_oauth, force_refresh}) {
      internal->excludes(other);
    }
  }

  for (const auto& entry : COMMANDS) app.add_subcommand(entry.name, entry.help);
  auto* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("subcommand", help_topics, "The subcommand whose help message to display");

  try {
    reject_option_names_as_values(app, arguments);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return ParseExit{0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return ParseExit{0};
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n"
              << "Usage: " << PROGRAM_NAME << " [OPTIONS] [COMMAND]\n\n"
              << "For more information, try '--help'.\n"
              << std::flush;
    return ParseExit{2};
  }

  if (help->parsed()) {
    CLI::App* topic = &app;
    if (!help_topics.empty()) {
      try {
        topic = app.get_subcommand(help_topics.front());
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << help_topics.front() << "'\n"
                  << std::flush;
        return ParseExit{2};
      }
    }
    // Not topic->help(): that would describe the selected "help" subcommand itself.
    std::cout << topic->get_formatter()->make_help(topic, "", CLI::AppFormatMode::Normal)
              << std::flush;
    return ParseExit{0};
  }

  args.site = value_of(site, region);
  args.custom_domain = value_of(custom_domain);
  args.endpoint_path = value_of(endpoint_path);
  args.test_drive = value_of(test_drive);
  args.internal_auth_audience = value_of(audience, audience_alias);
  args.internal_auth_datacenter = value_of(datacenter, datacenter_alias);
  for (const auto& entry : COMMANDS) {
    if (app.get_subcommand(entry.name)->parsed()) args.command = entry.command;
  }
  return args;
}

}  // namespace norvane
