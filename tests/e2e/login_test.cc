// The `login` and `logout` commands end to end. `login` runs on a pseudo-terminal, driven by keys
// as a person would, against the OAuth world (authorization server, fake browser, loopback port
// 9124, so those tests are FixedPort ones).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>

#include "oauth_world.h"
#include "pty_session.h"
#include "sites/sites.h"

namespace norvane::testing {
namespace {

// Tests send these byte sequences to the pseudo-terminal as the arrow keys that move the cursor in
// the site list.
constexpr const char* DOWN = "\x1b[B";
constexpr const char* UP = "\x1b[A";
// Each test waits for a prompt's text before it sends keys, so every key reaches the prompt it is
// meant for. The domain prompt is matched with its trailing "› ".
constexpr const char* SELECT_PROMPT = "Please select your Norvane site";
constexpr const char* DOMAIN_PROMPT = "Enter your custom domain (e.g., acme-corp.norvane.com) › ";
// Text read from the terminal shows line ends as "\r\n". Text read through PtyStream::Pipe keeps
// the program's own "\n", as the stdout_text expectations below show.
constexpr const char* WELCOME = "Welcome to the Norvane MCP stdio proxy!\r\n";
constexpr const char* STARTING =
    "🔐 Starting OAuth login flow...\r\n   This will open your browser for authentication.\r\n";
// This is the text of the warning printed after a successful login when a key variable is set. The
// colour codes and the "⚠️ " prefix are added per case in WarnsWhenKeysAreInTheEnvironment.
constexpr const char* WARNING =
    "Warning: API key and/or application key found in environment variables (NV_API_KEY, "
    "NV_APPLICATION_KEY/NV_APP_KEY). The proxy will use these instead of OAuth; remove the "
    "environment variables or use --force-oauth if this is not what you want.";

// The result is compared whole, so a test that expects "" is checking that nothing was stored.
std::string config_text(const OAuthWorld& world) {
  return read_file(world.norvane_dir() / "norvane_mcp_cli.json");
}

// Builds the exact bytes the program writes: two-space indent, these four keys in this order,
// three of them null, and no final newline. For example, config_with_domain("api.norvane.eu")
// yields {"base_api_domain": "api.norvane.eu", ...} laid out over six lines. Any change to the
// program's formatting breaks every comparison that uses this.
std::string config_with_domain(const std::string& domain) {
  return "{\n  \"base_api_domain\": \"" + domain +
         "\",\n  \"endpoint_path\": null,\n  \"internal_auth_audience\": null,\n"
         "  \"internal_auth_datacenter\": null\n}";
}

TEST(Login, FailsBeforeTheWelcomeWhenStdinIsNotATerminal) {
  TempDir appdata;
  Env env(appdata.path());
  // Stdin is a pipe carrying "\n", not a terminal, so the command refuses to run without printing
  // anything on stdout.
  auto run = run_program({"login"}, env, "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: This command must be run in a terminal\n");
}

TEST(Login, FailsWhenThePromptCannotBeDrawn) {
  TempDir appdata;
  Env env(appdata.path());
  env.set("TERM", "dumb");
  // Only stderr is a pipe here. The welcome still reaches the terminal, and then drawing the
  // prompt fails with status 1.
  PtySession session({"login"}, env, {.out = PtyStream::Terminal, .err = PtyStream::Pipe});
  EXPECT_EQ(session.wait(), 1);
  EXPECT_TRUE(session.expect(WELCOME));
  std::string err = session.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("not a terminal"), std::string::npos) << err;
}

TEST(Login, TheTerminalIsRestoredOnCtrlCAndOnSignals) {
  struct Case {
    const char* name;
    int signal_number;  // 0: Ctrl+C typed
    int status;
  };
  // The expected statuses are 130 for a typed Ctrl+C and 128 plus the signal number for a
  // delivered signal, e.g. 128 + 15 = 143 for SIGTERM.
  for (const Case& c : {Case{"Ctrl+C", 0, 130}, Case{"SIGTERM", SIGTERM, 128 + SIGTERM},
                        Case{"SIGINT", SIGINT, 128 + SIGINT}}) {
    SCOPED_TRACE(c.name);
    TempDir appdata;
    Env env(appdata.path());
    env.set("TERM", "dumb");
    PtySession session({"login"}, env);
    // The terminal must start in normal mode and be back in it at the end. The check after wait
    // proves the program restored the modes it changed for the list.
    ASSERT_TRUE(session.in_normal_mode());
    // Waiting for the prompt ensures the interruption lands while the list is active, not before
    // it starts.
    ASSERT_TRUE(session.expect(SELECT_PROMPT));
    // Under Wine the terminal's mode is its console's business; the exit status is still ours.
    const bool own_terminal = !windows_program();
    if (own_terminal) {
      EXPECT_FALSE(session.in_normal_mode()) << "the list reads single keys";
    }
    if (c.signal_number == 0) {
      // This is the Ctrl+C byte, typed as input while the list reads single keys.
      session.send("\x03");
    } else {
      ::kill(session.pid(), c.signal_number);
    }
    EXPECT_EQ(session.wait(), c.status);
    EXPECT_TRUE(session.in_normal_mode());
  }
}

TEST(LoginFixedPort, ListsTheSitesAndLogsIntoTheChosenOne) {
  OAuthWorld world;
  world.env().set("TERM", "dumb");
  // Stdout goes to a pipe, so stdout_text holds only the program's plain lines, while the prompt
  // and list are still read from the session.
  PtySession session({"login"}, world.env(), {.out = PtyStream::Pipe});
  // Eight items in table order, the first one current.
  std::string list = std::string(SELECT_PROMPT) + "\r\n";
  // The list is the SITES table in order, with the cursor marker on the first row and two spaces
  // on the others, followed by the Custom domain row.
  for (std::size_t i = 0; i < SITES.size(); ++i) {
    list += (i == 0 ? "❯ " : "  ") + std::string(SITES[i].label) + "\r\n";
  }
  list += "  Custom domain\r\n";
  ASSERT_TRUE(session.expect(list));

  // Arrow, j, a lone Escape directly followed by j (not swallowed), q: EU1, the fourth row.
  session.send(DOWN);
  ASSERT_TRUE(session.expect("❯ US3"));
  session.send("j");
  ASSERT_TRUE(session.expect("❯ US5"));
  session.send("\x1bj");
  ASSERT_TRUE(session.expect("❯ EU1"));
  // Neither q nor a lone Escape changes or ends the choice, so the Enter confirms EU1, as the
  // confirmation line shows.
  session.send("q");
  session.send("\x1b");
  session.send("\r");
  ASSERT_TRUE(session.expect("✔ Please select your Norvane site · EU1 (https://app.norvane.eu)"));
  EXPECT_EQ(session.wait(), 0);

  EXPECT_EQ(session.stdout_text(),
            "Welcome to the Norvane MCP stdio proxy!\n"
            "🔐 Starting OAuth login flow...\n"
            "   This will open your browser for authentication.\n"
            "✅ Login successful!\n");
  // One browser URL means exactly one OAuth login.
  EXPECT_EQ(world.browser_urls().size(), 1u);
  // The stored domain is the site's API host, api.norvane.eu, not the app host shown in the list
  // label.
  EXPECT_EQ(config_text(world), config_with_domain("api.norvane.eu"));
  // The OAuth work went to the EU site's MCP host.
  EXPECT_TRUE(
      std::filesystem::exists(world.norvane_dir() / "nv_mcp_client_registration_mcp_norvane_eu"));
  // Registration files are named after the MCP host, so choosing EU creates none for the default
  // US site.
  EXPECT_FALSE(std::filesystem::exists(world.norvane_dir() / OAuthWorld::US_REGISTRATION_FILE));
}

TEST(LoginFixedPort, AlreadyLoggedInAsksBeforeReplacingTheToken) {
  OAuthWorld world;
  world.env().set("TERM", "dumb");
  {
    PtySession first({"login"}, world.env());
    ASSERT_TRUE(first.expect(SELECT_PROMPT));
    // Enter on the first row picks us1 and stores a token for it.
    first.send("\r");
    EXPECT_EQ(first.wait(), 0);
  }
  ASSERT_EQ(world.browser_urls().size(), 1u);
  // The first token is kept so the test can prove that answering Yes issues a different one.
  std::string first_token = world.oauth().last_access_token();

  // No: nothing is stored, not even the configuration file in its own spelling.
  const std::string hand_written = R"({"base_api_domain": "api.norvane.com", "extra": 1})";
  // The file is overwritten with hand-written JSON that has an unknown key and other spacing.
  // After a No it must still match byte for byte, which shows that No writes nothing.
  std::ofstream(world.norvane_dir() / "norvane_mcp_cli.json") << hand_written;
  {
    PtySession session({"login"}, world.env(), {.out = PtyStream::Pipe});
    ASSERT_TRUE(session.expect(SELECT_PROMPT));
    session.send("\r");
    ASSERT_TRUE(session.expect("Do you want to log out and log in again? (y/N) › "));
    // None of x, q or Escape answers the question. The Enter that follows takes the default, No,
    // marked by the capital N in "(y/N)".
    session.send("xq\x1b");  // ignored
    session.send("\r");
    ASSERT_TRUE(session.expect("Do you want to log out and log in again? · No\r\n"));
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(session.stdout_text(),
              "Welcome to the Norvane MCP stdio proxy!\n"
              "✅ You're already logged into the us1 site.\n"
              "Login cancelled.\n");
  }
  EXPECT_EQ(config_text(world), hand_written);
  // Still one browser URL, because the cancelled run started no login.
  EXPECT_EQ(world.browser_urls().size(), 1u);

  // Y answers at once: the token goes and the browser login runs again.
  {
    PtySession session({"login"}, world.env(), {.out = PtyStream::Pipe});
    ASSERT_TRUE(session.expect(SELECT_PROMPT));
    session.send("\r");
    ASSERT_TRUE(session.expect("(y/N) › "));
    // A Y answers at once, without Enter.
    session.send("Y");
    ASSERT_TRUE(session.expect("Do you want to log out and log in again? · Yes\r\n"));
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(session.stdout_text(),
              "Welcome to the Norvane MCP stdio proxy!\n"
              "✅ You're already logged into the us1 site.\n"
              "🔐 Starting OAuth login flow...\n"
              "   This will open your browser for authentication.\n"
              "✅ Login successful!\n");
  }
  EXPECT_EQ(world.browser_urls().size(), 2u);
  // The second login issued a new access token.
  EXPECT_NE(world.oauth().last_access_token(), first_token);
  // The hand-written file is replaced by one in the program's own format.
  EXPECT_EQ(config_text(world), config_with_domain("api.norvane.com"));
}

TEST(LoginFixedPort, WarnsWhenKeysAreInTheEnvironment) {
  struct Case {
    const char* variable;  // nullptr: no key set
    PtyStream out;
    std::string expected_warning;  // "" when none may appear
  };
  const std::vector<Case> cases = {
      // On a colour terminal the warning is yellow.
      {"NV_API_KEY", PtyStream::Terminal, "⚠️ \x1b[33m" + std::string(WARNING) + "\x1b[0m\r\n"},
      // Into a pipe it is plain text, also when stderr shows colours.
      {"NV_APP_KEY", PtyStream::Pipe, "⚠️ " + std::string(WARNING) + "\n"},
      {"NV_APPLICATION_KEY", PtyStream::Pipe, "⚠️ " + std::string(WARNING) + "\n"},
      {nullptr, PtyStream::Pipe, ""},
  };
  // Each case is copied by value so the Wine adjustment below can change expected_warning for that
  // case only.
  for (auto c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "no key");
    // Wine's console shows the text, its colours are not visible in it.
    if (windows_program() && c.out == PtyStream::Terminal && !c.expected_warning.empty()) {
      // Under Wine the terminal case expects the plain text with "\r\n" and no colour codes.
      c.expected_warning = "⚠️ " + std::string(WARNING) + "\r\n";
    }
    OAuthWorld world;
    // A colour-capable TERM is set for every case, so the pipe cases show that colour depends on
    // the output stream, not on TERM.
    world.env().set("TERM", "xterm-256color");
    if (c.variable) world.env().set(c.variable, "some-key");
    PtySession session({"login"}, world.env(), {.out = c.out});
    ASSERT_TRUE(session.expect(SELECT_PROMPT));
    session.send("\r");
    EXPECT_EQ(session.wait(), 0);
    // For a terminal stream, the output is what the pseudo-terminal displayed. For a pipe, it is
    // the captured stdout.
    std::string out = c.out == PtyStream::Pipe ? session.stdout_text() : session.screen();
    std::string success =
        c.out == PtyStream::Pipe ? "✅ Login successful!\n" : "✅ Login successful!\r\n";
    if (c.expected_warning.empty()) {
      EXPECT_TRUE(out.ends_with(success)) << out;
      EXPECT_EQ(out.find("Warning"), std::string::npos);
    } else {
      // The warning must follow the success line directly.
      EXPECT_NE(out.find(success + c.expected_warning), std::string::npos) << out;
    }
    // Keys in the environment do not stop the login from storing its configuration.
    EXPECT_EQ(config_text(world), config_with_domain("api.norvane.com"));
  }
}

TEST(LoginFixedPort, AFailedLoginIsReportedOnStderrAndStoresNothing) {
  OAuthWorld world;
  world.env().set("TERM", "dumb");
  // With control characters, which must reach the terminal escaped.
  world.oauth().push_registration_failure(500, "registration is down\x1b[2J\nError: forged");
  PtySession session({"login"}, world.env(), {.out = PtyStream::Pipe});
  ASSERT_TRUE(session.expect(SELECT_PROMPT));
  session.send("\r");
  ASSERT_TRUE(session.expect("❌ Login failed: "));
  EXPECT_EQ(session.wait(), 1);
  std::string screen = session.screen();
  // The same message twice: the command's own line, then the "Error: " line of every failure.
  auto failed = screen.find("❌ Login failed: ");
  auto line_end = screen.find("\r\n", failed);
  // The message is the text between the "❌ Login failed: " prefix and the next "\r\n". It must
  // then appear again after "Error: " somewhere past that line.
  std::string message = screen.substr(failed + std::strlen("❌ Login failed: "),
                                      line_end - failed - std::strlen("❌ Login failed: "));
  EXPECT_FALSE(message.empty());
  EXPECT_NE(screen.find("Error: " + message, line_end), std::string::npos) << screen;
  EXPECT_NE(message.find("registration is down\\u001b[2J\\nError: forged"), std::string::npos)
      << message;
  // The raw escape byte never reaches the screen.
  EXPECT_EQ(screen.find("down\x1b"), std::string::npos) << screen;
  // Stdout ends after the starting lines, because the failure is written to stderr.
  EXPECT_EQ(session.stdout_text(),
            "Welcome to the Norvane MCP stdio proxy!\n"
            "🔐 Starting OAuth login flow...\n"
            "   This will open your browser for authentication.\n");
  // A failed login leaves the configuration file empty or absent.
  EXPECT_EQ(config_text(world), "");
}

TEST(LoginFixedPort, CustomDomainIsLookedUpAndNamedByItsSite) {
  OAuthWorld world;
  world.env().set("TERM", "dumb");
  {
    PtySession session({"login"}, world.env(), {.out = PtyStream::Pipe});
    ASSERT_TRUE(session.expect(SELECT_PROMPT));
    session.send(UP);  // wraps from the first item to the last
    ASSERT_TRUE(session.expect("❯ Custom domain"));
    session.send("\r");
    ASSERT_TRUE(session.expect(DOMAIN_PROMPT));
    session.send("\r");  // empty: asked again
    ASSERT_TRUE(session.expect(DOMAIN_PROMPT));
    // The domain is typed with an extra trailing "o". The erase byte sent next removes it, and the
    // confirmation line shows the corrected domain.
    session.send("https://x.mcp.us3.nvprd.ioo");
    ASSERT_TRUE(session.expect("https://x.mcp.us3.nvprd.ioo"));
    session.send("\x7f");
    session.send("\r");
    ASSERT_TRUE(session.expect(" · https://x.mcp.us3.nvprd.io\r\n"));
    int status = session.wait();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(session.stdout_text(),
              "Welcome to the Norvane MCP stdio proxy!\n"
              "🔍 Looking up region for custom domain...\n"
              "   Resolved to: us3 (US3 (https://us3.norvane.com))\n"
              "🔐 Starting OAuth login flow...\n"
              "   This will open your browser for authentication.\n"
              "✅ Login successful!\n");
  }
  // The prefix went once, before the lookup; the site's API host is stored, not the domain.
  EXPECT_NE(
      world.logs().find("Using pattern-based mapping for custom domain x.mcp.us3.nvprd.io -> us3"),
      std::string::npos);
  // The API host of the looked-up site is stored, not the custom domain that was typed.
  EXPECT_EQ(config_text(world), config_with_domain("api.us3.norvane.com"));
  EXPECT_EQ(world.browser_urls().size(), 1u);
  // The registration file is named after the us3 MCP host.
  EXPECT_TRUE(std::filesystem::exists(world.norvane_dir() /
                                      "nv_mcp_client_registration_mcp_us3_norvane_com"));

  // "http://" is kept; the target names the looked-up site's API host.
  {
    PtySession session({"login"}, world.env(), {.out = PtyStream::Pipe});
    ASSERT_TRUE(session.expect(SELECT_PROMPT));
    // Seven j presses move the cursor from the first row (index 0) to index 7, the eighth row,
    // which is Custom domain.
    session.send(std::string(7, 'j') + "\r");
    ASSERT_TRUE(session.expect(DOMAIN_PROMPT));
    session.send("http://x.mcp.us3.nvprd.io\r");
    // The token stored by the first block belongs to the same site, so the program asks, and a
    // single "n" answers No at once.
    ASSERT_TRUE(session.expect("(y/N) › "));
    session.send("n");
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(session.stdout_text(),
              "Welcome to the Norvane MCP stdio proxy!\n"
              "🔍 Looking up region for custom domain...\n"
              "   Resolved to: us3 (US3 (https://us3.norvane.com))\n"
              "✅ You're already logged into the custom domain (api.us3.norvane.com).\n"
              "Login cancelled.\n");
  }
  EXPECT_NE(world.logs().find("Using pattern-based mapping for custom domain "
                              "http://x.mcp.us3.nvprd.io -> us3"),
            std::string::npos);
}

TEST(Logout, RemovesOnlyTheTokenFiles) {
  TempDir appdata;
  Env env(appdata.path());
  auto dir = appdata.path() / "Norvane";
  std::filesystem::create_directories(dir / "logs");
  // All three token names start with "nv_oauth2_token_". The kept name "notes_nv_oauth2_token_"
  // only contains that text, and it must survive.
  const std::vector<std::string> tokens = {
      "nv_oauth2_token_prod_custom", "nv_oauth2_token_prod_eu1", "nv_oauth2_token_staging_custom"};
  const std::vector<std::string> kept = {"nv_mcp_client_registration_mcp_norvane_com",
                                         "norvane_mcp_cli.json", "notes_nv_oauth2_token_"};
  for (const auto& name : tokens) std::ofstream(dir / name) << "x";
  // Each kept file holds text unique to its name, so a rewrite or a mix-up would show in the
  // comparison below.
  for (const auto& name : kept) std::ofstream(dir / name) << "keep " << name;
  std::string config_before = read_file(dir / "norvane_mcp_cli.json");

  // Logout prints nothing on either stream and reports its work only in the log.
  auto run = run_program({"logout"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  for (const auto& name : tokens) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "keep " + name) << name;
  std::string logs = read_logs(appdata.path());
  EXPECT_NE(logs.find("Cleared all OAuth tokens"), std::string::npos) << logs;
  // The log directory created beforehand, and the log written into it, are not removed by logout.
  EXPECT_FALSE(logs.empty()) << "the logs stay";
}

}  // namespace
}  // namespace norvane::testing
