// Tests of the configuration file and of the application folder it lives in: the written layout,
// what the reader accepts and refuses, saving into real folders, and the environment rules of
// app_data_dir. Each test works in its own temporary folder with LOCALAPPDATA pointed into it.
#include "app/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_dirs.h"
#include "tests/support/test_support.h"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;

// Every test runs with LOCALAPPDATA at a not-yet-existing folder inside its own temp folder and
// with APPDATA unset, so nothing outside the temp folder is read or written.
class ConfigFileTest : public ::testing::Test {
 protected:
  fs::path local_app_data() const { return temp_.path() / "local"; }
  fs::path norvane_dir() const { return local_app_data() / "Norvane"; }
  fs::path config_file() const { return norvane_dir() / "norvane_mcp_cli.json"; }

  // temp_ is declared before local_, so it is constructed first and local_app_data() has a real
  // path when local_ reads it; destruction runs in reverse, restoring the environment before the
  // folder goes.
  TempDir temp_;
  ScopedEnv local_{"LOCALAPPDATA", local_app_data().string()};
  ScopedEnv roaming_{"APPDATA", std::nullopt};
};

// Argument order follows the Config member order: base domain, endpoint path, audience,
// datacenter.
Config all_fields(std::string base, std::string path, std::string audience, std::string dc) {
  return Config{std::move(base), std::move(path), std::move(audience), std::move(dc)};
}

}  // namespace
}  // namespace norvane::testing

namespace norvane {

// Failure messages show a Config as its file text. Internal linkage: found by argument-dependent
// lookup from GoogleTest without clashing with any other test file.
static void PrintTo(const Config& config, std::ostream* out) { *out << config.to_file_text(); }

namespace {

using testing::all_fields;
using testing::ConfigFileTest;
using testing::file_identity;
using testing::HAS_POSIX_MODES;
using testing::mode_of;
using testing::names_in;
using testing::ON_WINDOWS;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::utf8_of;
using testing::write_file;
namespace fs = std::filesystem;

// Absent fields are written as null rather than left out, and the text ends at the brace with no
// line feed.
TEST(ConfigText, AbsentFieldsAreWrittenAsNulls) {
  EXPECT_EQ(Config{}.to_file_text(),
            "{\n"
            "  \"base_api_domain\": null,\n"
            "  \"endpoint_path\": null,\n"
            "  \"internal_auth_audience\": null,\n"
            "  \"internal_auth_datacenter\": null\n"
            "}");
}

TEST(ConfigText, PresentFieldsAreJsonStringsWithStandardEscaping) {
  Config config;
  config.base_api_domain = "api.us3.norvane.com";
  config.endpoint_path = "";
  config.internal_auth_audience =
      "q\"b\\s/ \b\f\n\r\t \x01\x1F\x7F caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(config.to_file_text(),
            "{\n"
            "  \"base_api_domain\": \"api.us3.norvane.com\",\n"
            "  \"endpoint_path\": \"\",\n"
            "  \"internal_auth_audience\": \"q\\\"b\\\\s/ \\b\\f\\n\\r\\t \\u0001\\u001f\x7F"
            " caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",\n"
            "  \"internal_auth_datacenter\": null\n"
            "}");
}

// Covers all absent, all empty, escapes with non-ASCII text, and a mix of absent and present
// fields; equality needs absent and empty to come back as different states.
TEST(ConfigText, WrittenTextReadsBackUnchanged) {
  const Config cases[] = {
      Config{},
      all_fields("", "", "", ""),
      all_fields("tenant.example.org", "/custom//path", "aud\"\\\n\x01", "\xE2\x82\xAC"),
      Config{std::nullopt, "x", std::nullopt, "us1.staging.nvd"},
  };
  for (const Config& config : cases) {
    auto text = config.to_file_text();
    EXPECT_EQ(Config::from_file_text(text), config) << text;
  }
}

// Only the top level counts for repetition: a known key repeated inside an unknown value is
// accepted, while a repeat spelled with an escape that decodes to the same key is refused. Key
// matching is case-sensitive, so Endpoint_Path is unknown. Invalid UTF-8 anywhere, even in an
// unknown value, refuses the whole file because the text is checked before it is parsed.
TEST(ConfigText, ReaderAcceptsAnyObjectLayoutAndRefusesEverythingElse) {
  const std::optional<Config> unreadable;
  const Config empty;
  Config path_only;
  path_only.endpoint_path = "p";
  Config empty_audience;
  empty_audience.internal_auth_audience = "";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Config> expected;
  } cases[] = {
      {"empty object", "{}", empty},
      {"any order, any white space",
       "\r\n\t{ \"internal_auth_datacenter\" :\"d\",\n\"base_api_domain\":\"b\" ,"
       "\"internal_auth_audience\":\"a\",\t\"endpoint_path\"\r\n:\"p\" }\n \t",
       all_fields("b", "p", "a", "d")},
      {"missing keys and nulls are absent", R"({"endpoint_path":"p","base_api_domain":null})",
       path_only},
      {"empty string stays present", R"({"internal_auth_audience":""})", empty_audience},
      {"escapes decoded", R"({"base_api_domain":"caf\u00e9\n\ud83d\ude00"})",
       Config{"caf\xC3\xA9\n\xF0\x9F\x98\x80", std::nullopt, std::nullopt, std::nullopt}},
      {"unknown keys ignored whatever they hold",
       R"({"extra":{"a":[1,2.5e300,{"endpoint_path":7}],"endpoint_path":true},"endpoint_path":"p",)"
       R"("n":-1,"Endpoint_Path":5})",
       path_only},
      {"unknown key repeated", R"({"x":1,"x":"two","endpoint_path":"p"})", path_only},
      {"known key repeated inside an unknown value",
       R"({"x":{"endpoint_path":"a","endpoint_path":"b"},"endpoint_path":"p"})", path_only},
      {"byte-order mark", "\xEF\xBB\xBF{}", unreadable},
      {"text after the object", R"({"endpoint_path":"p"} x)", unreadable},
      {"second object", "{}{}", unreadable},
      {"known key repeated", R"({"endpoint_path":"p","base_api_domain":"b","endpoint_path":"p"})",
       unreadable},
      {"known key repeated with nulls", R"({"base_api_domain":null,"base_api_domain":null})",
       unreadable},
      {"known key repeated through an escape", R"({"endpoint_path":"p","endpoint\u005fpath":"q"})",
       unreadable},
      {"number value", R"({"endpoint_path":5})", unreadable},
      {"boolean value", R"({"internal_auth_audience":true})", unreadable},
      {"object value", R"({"internal_auth_datacenter":{}})", unreadable},
      {"array value", R"({"base_api_domain":["a"]})", unreadable},
      {"array at top level", R"([{"endpoint_path":"p"}])", unreadable},
      {"string at top level", R"("x")", unreadable},
      {"null at top level", "null", unreadable},
      {"empty text", "", unreadable},
      {"truncated", R"({"endpoint_path":"p")", unreadable},
      {"comment", "{/* c */}", unreadable},
      {"trailing comma", R"({"endpoint_path":"p",})", unreadable},
      {"invalid UTF-8 in a known value", "{\"endpoint_path\":\"\xFF\"}", unreadable},
      {"invalid UTF-8 in an unknown value", "{\"x\":\"\xC3\x28\",\"endpoint_path\":\"p\"}",
       unreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Config::from_file_text(c.text), c.expected) << c.name;
  }
}

TEST_F(ConfigFileTest, LoadWithoutFileGivesEmptyConfigAndSaveWritesFourNulls) {
  EXPECT_EQ(Config::load(), Config{});
  EXPECT_FALSE(fs::exists(norvane_dir()));  // loading creates nothing

  // Saving the loaded empty record creates the missing folders and writes the four-null text.
  ASSERT_TRUE(Config::load().save());
  EXPECT_EQ(read_file(config_file()), Config{}.to_file_text());
}

// The fixture's LOCALAPPDATA folder does not exist before the save, so its 0700 mode shows that
// ancestors are created private too; the single name in the Norvane folder shows that no temporary
// file from the atomic replace is left behind.
TEST_F(ConfigFileTest, SaveCreatesPrivateFoldersAndFileAndLeavesNoTempFile) {
  const Config config = all_fields("api.norvane.eu", "", "aud", "dc");
  auto saved = config.save();
  ASSERT_TRUE(saved) << saved.error().report();

  EXPECT_EQ(read_file(config_file()), config.to_file_text());
  if (HAS_POSIX_MODES) {
    EXPECT_EQ(mode_of(local_app_data()), 0700u);
    EXPECT_EQ(mode_of(norvane_dir()), 0700u);
    EXPECT_EQ(mode_of(config_file()), 0600u);
  }
  EXPECT_EQ(names_in(norvane_dir()), std::vector<std::string>{"norvane_mcp_cli.json"});
  EXPECT_EQ(Config::load(), config);
}

// The file holds unknown keys and a long value; after load and save only the four known members
// remain, since saving writes to_file_text and never merges.
TEST_F(ConfigFileTest, SaveReplacesTheWholeFileAndDropsUnknownKeys) {
  fs::create_directories(norvane_dir());
  write_file(config_file(), R"({"extra": [1, 2, 3], "endpoint_path": "p", "comment": ")" +
                                std::string(4000, 'x') + R"("})");
  Config config = Config::load();
  ASSERT_EQ(config.endpoint_path, "p");

  config.base_api_domain = "api.us5.norvane.com";
  ASSERT_TRUE(config.save());
  EXPECT_EQ(read_file(config_file()), config.to_file_text());
  EXPECT_EQ(names_in(norvane_dir()), std::vector<std::string>{"norvane_mcp_cli.json"});
}

TEST_F(ConfigFileTest, SavingTheStoredBytesAgainLeavesTheFileInPlace) {
  // Every start saves the configuration; when nothing changed the file on disk stays as it is
  // (same file, same time), but only if it is private, and a changed byte still replaces it.
  const Config config = all_fields("api.norvane.eu", "p", "aud", "dc");
  ASSERT_TRUE(config.save());
  // The EXPECT inside makes a file that cannot be identified show up as a failure at each call.
  auto identity = [&] {
    auto id = file_identity(config_file());
    EXPECT_TRUE(id);
    return id;
  };
  // Whole seconds, which every file system keeps exactly (Windows counts in 100 ns steps).
  const auto old_time = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                                 std::chrono::hours(24));
  fs::last_write_time(config_file(), old_time);
  const auto first = identity();

  ASSERT_TRUE(config.save());
  EXPECT_EQ(identity(), first);
  EXPECT_EQ(fs::last_write_time(config_file()), old_time);
  EXPECT_EQ(names_in(norvane_dir()), std::vector<std::string>{"norvane_mcp_cli.json"});

  // A file others may read is replaced by a private one, bytes unchanged or not.
  if (HAS_POSIX_MODES) {
    // Mode 0644: readable by group and others, so the next save must replace the file even though
    // its bytes match.
    fs::permissions(config_file(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(config.save());
    EXPECT_EQ(mode_of(config_file()), 0600u);
    EXPECT_NE(identity(), first);
  }

  Config changed = config;
  changed.endpoint_path = "q";
  // Taken again here because the permission step above may already have replaced the file.
  const auto second = identity();
  ASSERT_TRUE(changed.save());
  EXPECT_NE(identity(), second);
  EXPECT_EQ(read_file(config_file()), changed.to_file_text());
  EXPECT_EQ(names_in(norvane_dir()), std::vector<std::string>{"norvane_mcp_cli.json"});
}

TEST_F(ConfigFileTest, UnreadableFilesLoadAsEmpty) {
  fs::create_directories(norvane_dir());
  const Config stored = all_fields("b", "p", "a", "d");
  // The four texts are: a leading byte-order mark, text after the object, endpoint_path inserted
  // right after the brace so that it appears twice, and 0xFF in place of the first b, which lies
  // in the base_api_domain key and makes the text invalid UTF-8.
  for (const std::string& text :
       {"\xEF\xBB\xBF" + stored.to_file_text(), stored.to_file_text() + "x",
        stored.to_file_text().replace(1, 0, "\"endpoint_path\":\"q\","),
        stored.to_file_text().replace(stored.to_file_text().find('b'), 1, "\xFF")}) {
    write_file(config_file(), text);
    EXPECT_EQ(Config::load(), Config{}) << text;
  }
  // The same folder and name read back fine once the text is valid, so the refusals above come
  // from the content alone.
  write_file(config_file(), stored.to_file_text());
  EXPECT_EQ(Config::load(), stored);

  fs::remove(config_file());
  // A folder at the file's path cannot be read as a file; load still returns the empty record
  // rather than failing.
  fs::create_directory(config_file());
  EXPECT_EQ(Config::load(), Config{});
}

// The error carries the context message with exactly one cause, the system error naming the file's
// path, and the folder stays the only entry, so no temporary file remains.
TEST_F(ConfigFileTest, WriteFailureIsReportedOverTheSystemError) {
  // A folder in the file's place makes the final rename fail.
  fs::create_directories(config_file());
  auto saved = Config{}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Failed to write config file");
  ASSERT_EQ(saved.error().causes().size(), 1u);
  EXPECT_NE(saved.error().causes()[0].find(utf8_of(config_file())), std::string::npos)
      << saved.error().causes()[0];
  EXPECT_EQ(names_in(norvane_dir()), std::vector<std::string>{"norvane_mcp_cli.json"});
}

TEST_F(ConfigFileTest, WriteFailureInReadOnlyFolder) {
  if (!testing::read_only_folders_refuse_writes()) {
    GTEST_SKIP() << "folder permissions do not stop this process (root, or Windows, where a "
                    "read-only folder still takes new files)";
  }
  fs::create_directories(norvane_dir());
  fs::permissions(norvane_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto saved = Config{}.save();
  // Write access is restored before any ASSERT can return early, so the temp folder can still be
  // removed when the test fails.
  fs::permissions(norvane_dir(), fs::perms::owner_all);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Failed to write config file");
  ASSERT_EQ(saved.error().causes().size(), 1u);
  EXPECT_NE(saved.error().causes()[0].find("Permission denied"), std::string::npos);
  // Nothing was created, not even a temporary file.
  EXPECT_TRUE(names_in(norvane_dir()).empty());
}

// The folder error comes back as created, with no "Failed to write config file" context, so its
// cause list is empty and the message starts with the path that could not be created.
TEST_F(ConfigFileTest, FolderFailureIsPassedOnUnchanged) {
  // A plain file where the application folder's parent should be.
  write_file(local_app_data(), "not a folder");
  auto saved = Config{}.save();
  ASSERT_FALSE(saved);
  const std::string prefix = "cannot create directory " + utf8_of(local_app_data()) + ": ";
  if (ON_WINDOWS) {
    // The reason is the system's own text, which Windows words in the user's language.
    EXPECT_TRUE(saved.error().message().starts_with(prefix)) << saved.error().message();
    EXPECT_GT(saved.error().message().size(), prefix.size());
  } else {
    EXPECT_EQ(saved.error().message(), prefix + "Not a directory");
  }
  EXPECT_TRUE(saved.error().causes().empty());
}

TEST(AppDataDir, FollowsLocalAppDataThenAppDataThenThePlatformFallback) {
  // Where neither variable is usable, Windows falls back to the machine's ProgramData folder;
  // other systems follow XDG_DATA_HOME and HOME.
  const fs::path windows_fallback = "C:\\ProgramData\\Norvane";
  struct Case {
    std::string_view name;
    std::optional<std::string> local, roaming, xdg, home;
    fs::path expected;
    // Set where neither LOCALAPPDATA nor APPDATA is usable and the platform fallback decides.
    bool fallback = false;
  } cases[] = {
      {"LOCALAPPDATA wins", "/l", "/r", "/x", "/h", "/l/Norvane"},
      {"APPDATA when LOCALAPPDATA is unset", std::nullopt, "/r", "/x", "/h", "/r/Norvane"},
      {"APPDATA when LOCALAPPDATA is not UTF-8", "/l\xFF", "/r", "/x", "/h", "/r/Norvane"},
      {"empty LOCALAPPDATA counts as set", "", "/r", "/x", "/h", "Norvane"},
      {"empty APPDATA counts as set", std::nullopt, "", "/x", "/h", "Norvane"},
      {"XDG_DATA_HOME when neither is usable", std::nullopt, "/r\xFF", "/x", "/h", "/x/Norvane",
       true},
      {"HOME when XDG_DATA_HOME is unset", std::nullopt, std::nullopt, std::nullopt, "/h",
       "/h/.local/share/Norvane", true},
      {"HOME when XDG_DATA_HOME is empty", std::nullopt, std::nullopt, "", "/h",
       "/h/.local/share/Norvane", true},
  };
  // Each iteration sets or clears all four variables for its own scope, so no case sees the
  // previous case's values.
  for (const auto& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.local);
    ScopedEnv roaming("APPDATA", c.roaming);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // Cases marked fallback depend on the platform: on Windows they expect the ProgramData path
    // instead of the XDG_DATA_HOME or HOME result.
    const fs::path expected = ON_WINDOWS && c.fallback ? windows_fallback : c.expected;
    EXPECT_EQ(app_data_dir(), expected) << c.name;
    EXPECT_EQ(config_file_path(), expected / "norvane_mcp_cli.json") << c.name;
  }
}

TEST(AppDataDir, LogsDirIsUnderItAndNothingIsCreated) {
  TempDir temp;
  // The variable is set only inside the lambda; the path is computed there and kept, and the
  // checks run after the variable is restored.
  auto dir = [&] {
    ScopedEnv local("LOCALAPPDATA", utf8_of(temp.path()));
    return logs_dir();
  }();
  EXPECT_EQ(dir, temp.path() / "Norvane" / "logs");
  // logs_dir only computes a path, so not even the Norvane folder exists afterwards.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "Norvane"));
}

// With LOCALAPPDATA unset, both save and load go to APPDATA, so the record written there reads
// back.
TEST(AppDataDir, SavingFollowsAppDataWhenLocalAppDataIsUnset) {
  TempDir temp;
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv roaming("APPDATA", temp.path().string());
  const Config config = all_fields("b", "p", "a", "d");
  ASSERT_TRUE(config.save());
  EXPECT_EQ(read_file(temp.path() / "Norvane" / "norvane_mcp_cli.json"), config.to_file_text());
  EXPECT_EQ(Config::load(), config);
}

// An empty LOCALAPPDATA gives the relative path Norvane, so the file lands under the current
// working directory.
TEST(AppDataDir, EmptyLocalAppDataSavesRelativeToTheWorkingDirectory) {
  TempDir temp;
  ScopedEnv local("LOCALAPPDATA", "");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(temp.path());
  auto saved = Config{}.save();
  const bool written = fs::exists(temp.path() / "Norvane" / "norvane_mcp_cli.json");
  // The working directory is restored before the ASSERT, which could otherwise return and leave
  // the process inside a folder about to be removed.
  fs::current_path(old_cwd);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace norvane
