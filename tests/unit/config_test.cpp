#include "config/config.h"

#include "config/settings.h"

#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace mirevo::config {
namespace {

using MaybeText = std::optional<std::string>;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirevo-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void set_var(const std::string& name, const MaybeText& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Puts the named variables back as they were, whatever the test did to them.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? MaybeText(value) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) set_var(name, value);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, MaybeText>> saved_;
};

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// --- Precedence of the environment and the two files -------------------------

struct PrecedenceRow {
  const char* label;
  std::map<std::string, MaybeText> env;  // nullopt: absent
  std::string first_file;
  std::string second_file;
  std::string expected_url;  // empty: the local kds.db
  std::map<std::string, MaybeText> expected_env;
};

TEST(ConfigPrecedence, EnvironmentThenFirstFileThenSecond) {
  const std::vector<PrecedenceRow> rows = {
      {"process environment beats both files",
       {{"DATABASE_URL", "postgresql://env/db"}, {"SQUARE_LOCATION_ID", "ENV_LOC"}},
       "DATABASE_URL=postgresql://first/db\nSQUARE_LOCATION_ID=FIRST_LOC\n",
       "DATABASE_URL=postgresql://second/db\nSQUARE_LOCATION_ID=SECOND_LOC\n",
       "postgresql://env/db",
       {{"SQUARE_LOCATION_ID", "ENV_LOC"}}},
      {"empty DATABASE_URL in the environment beats a server in the first file",
       {{"DATABASE_URL", ""}},
       "DATABASE_URL=postgresql://user:secret@db.example/kds\n",
       "",
       "",
       {{"DATABASE_URL", ""}}},
      {"DATABASE_URL only in the second file is ignored, its other keys used",
       {},
       "",
       "DATABASE_URL=postgresql://second/db\nSQUARE_LOCATION_ID=SECOND_LOC\n",
       "",
       {{"SQUARE_LOCATION_ID", "SECOND_LOC"}}},
      {"a key in both files takes the first file's value",
       {},
       "DATABASE_URL=postgresql://first/db\nSQUARE_LOCATION_ID=FIRST_LOC\n",
       "DATABASE_URL=postgresql://second/db\nSQUARE_LOCATION_ID=SECOND_LOC\nSQUARE_ENVIRONMENT=production\n",
       "postgresql://first/db",
       {{"SQUARE_LOCATION_ID", "FIRST_LOC"}, {"SQUARE_ENVIRONMENT", "production"}}},
      {"a variable set to empty text is not replaced",
       {{"SQUARE_ENVIRONMENT", ""}},
       "SQUARE_ENVIRONMENT=production\n",
       "SQUARE_ENVIRONMENT=production\n",
       "",
       {{"SQUARE_ENVIRONMENT", ""}}},
      {"DATABASE_URL absent everywhere", {}, "SQUARE_LOCATION_ID=L\n", "", "", {{"DATABASE_URL", std::nullopt}}},
      {"DATABASE_URL empty in the first file", {}, "DATABASE_URL=\n", "", "", {}},
      {"DATABASE_URL only blanks in the first file", {}, "DATABASE_URL=\" \t \"\n", "", "", {}},
      {"DATABASE_URL only blanks in the environment", {{"DATABASE_URL", "  \t "}}, "", "", "", {}},
      {"DATABASE_URL trimmed", {{"DATABASE_URL", "  sqlite:///other.db \t"}}, "", "", "sqlite:///other.db", {}},
  };
  for (const PrecedenceRow& row : rows) {
    SCOPED_TRACE(row.label);
    const EnvGuard guard{"DATABASE_URL", "SQUARE_LOCATION_ID", "SQUARE_ENVIRONMENT", "LOCALAPPDATA"};
    const TempDir tmp;
    for (const char* name : {"DATABASE_URL", "SQUARE_LOCATION_ID", "SQUARE_ENVIRONMENT"}) set_var(name, std::nullopt);
    set_var("LOCALAPPDATA", (tmp.path() / "local").string());
    for (const auto& [name, value] : row.env) set_var(name, value);

    const fs::path resources = tmp.path() / "res";
    const fs::path search_start = tmp.path() / "work" / "sub";
    fs::create_directories(search_start);
    write_file(resources / ".env", row.first_file);
    write_file(tmp.path() / "work" / ".env", row.second_file);  // found from work/sub upwards
    const RunLayout layout{true, resources, resources / ".env", resources / "frontend", search_start};

    const std::string configured = load_first_env_and_database_url(layout);
    load_second_env(layout);
    const std::string local = sqlite_url_for_file((tmp.path() / "local" / "Mirevo" / "kds.db").string());
    EXPECT_EQ(choose_database_url(configured), row.expected_url.empty() ? local : row.expected_url);
    for (const auto& [name, value] : row.expected_env) {
      SCOPED_TRACE(name);
      EXPECT_EQ(get_env(name), value);
    }
  }
}

// --- The settings object ------------------------------------------------------

// Each setting as read from the environment: the Square ones trimmed,
// FRONTEND_URL as given; absent stays absent and blank is not absent, so each
// default is left to the use.
TEST(ConfigSettings, ReadsEachSettingTrimmedAndKeepsAbsentApart) {
  using Member = std::optional<std::string> Settings::*;
  struct Row {
    const char* name;
    Member member;
    MaybeText set;  // nullopt: absent
    MaybeText read;
  };
  const Row rows[] = {
      {"SQUARE_ACCESS_TOKEN", &Settings::square_access_token, " tok ", "tok"},
      {"SQUARE_LOCATION_ID", &Settings::square_location_id, "\tL9\n", "L9"},
      {"SQUARE_ENVIRONMENT", &Settings::square_environment, " Production ", "Production"},
      {"SQUARE_APPLICATION_ID", &Settings::square_application_id, "  ", ""},
      {"SQUARE_OAUTH_REDIRECT_URI", &Settings::square_oauth_redirect_uri,
       " http://127.0.0.1:8003/square/oauth/callback ", "http://127.0.0.1:8003/square/oauth/callback"},
      {"SQUARE_PRODUCTION_BASE_URL", &Settings::square_production_base_url, std::nullopt,
       std::nullopt},
      {"SQUARE_SANDBOX_BASE_URL", &Settings::square_sandbox_base_url, " http://127.0.0.1:9/ ",
       "http://127.0.0.1:9/"},
      {"FRONTEND_URL", &Settings::frontend_url, " http://kds.local/ ", " http://kds.local/ "},
  };
  const EnvGuard guard{"SQUARE_ACCESS_TOKEN",       "SQUARE_LOCATION_ID",
                       "SQUARE_ENVIRONMENT",        "SQUARE_APPLICATION_ID",
                       "SQUARE_OAUTH_REDIRECT_URI", "SQUARE_PRODUCTION_BASE_URL",
                       "SQUARE_SANDBOX_BASE_URL",   "FRONTEND_URL"};
  for (const Row& row : rows) set_var(row.name, std::nullopt);
  const Settings none = read_settings();
  for (const Row& row : rows) set_var(row.name, row.set);
  const Settings read = read_settings();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(none.*row.member, std::nullopt);
    EXPECT_EQ(read.*row.member, row.read);
  }
}

TEST(ConfigLoadEnvFile, NonUtf8FileStopsStartUpAndLoadsNothing) {
  const EnvGuard guard{"MIREVO_TEST_FIRST", "MIREVO_TEST_SECOND"};
  set_var("MIREVO_TEST_FIRST", std::nullopt);
  const TempDir tmp;
  const fs::path file = tmp.path() / ".env";
  write_file(file, "MIREVO_TEST_FIRST=1\nMIREVO_TEST_SECOND=caf\xE9\n");
  const RunLayout layout{true, tmp.path(), file, tmp.path() / "frontend", tmp.path()};
  try {
    (void)load_first_env_and_database_url(layout);
    FAIL() << "expected ConfigError";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), "The settings file " + file.string() + " is not valid UTF-8 text.");
  }
  EXPECT_EQ(get_env("MIREVO_TEST_FIRST"), std::nullopt);
}

struct LoadRow {
  const char* label;
  std::function<void(const fs::path& env_path)> prepare;
  MaybeText expected;  // MIREVO_TEST_KEY afterwards
  bool throws;
};

TEST(ConfigLoadEnvFile, FileCases) {
  const std::vector<LoadRow> rows = {
      {"missing file does nothing", [](const fs::path&) {}, std::nullopt, false},
      {"a folder named .env does nothing", [](const fs::path& p) { fs::create_directories(p); }, std::nullopt,
       false},
      {"last definition in one file wins",
       [](const fs::path& p) { write_file(p, "MIREVO_TEST_KEY=one\nMIREVO_TEST_KEY=two\n"); }, "two", false},
      {"reference to an earlier line",
       [](const fs::path& p) { write_file(p, "MIREVO_TEST_BASE=b\nMIREVO_TEST_KEY=${MIREVO_TEST_BASE}/x\n"); },
       "b/x", false},
      {"NUL inside a value is refused rather than cut short",
       [](const fs::path& p) { write_file(p, std::string("MIREVO_TEST_KEY=\"a\0b\"\n", 22)); }, std::nullopt,
       true},
  };
  for (const LoadRow& row : rows) {
    SCOPED_TRACE(row.label);
    const EnvGuard guard{"MIREVO_TEST_KEY", "MIREVO_TEST_BASE"};
    set_var("MIREVO_TEST_KEY", std::nullopt);
    set_var("MIREVO_TEST_BASE", std::nullopt);
    const TempDir tmp;
    const fs::path env_path = tmp.path() / ".env";
    row.prepare(env_path);
    if (row.throws) {
      EXPECT_THROW(load_env_file(env_path), ConfigError);
    } else {
      EXPECT_NO_THROW(load_env_file(env_path));
    }
    EXPECT_EQ(get_env("MIREVO_TEST_KEY"), row.expected);
  }
}

// --- The upward search for the second file -----------------------------------

struct SearchRow {
  const char* label;
  std::vector<std::string> files;    // folders under the temp dir that get a .env file
  std::vector<std::string> folders;  // folders that get a folder named .env
  std::string start;
  MaybeText expected;  // folder of the file found; nullopt: none inside the temp dir
};

TEST(ConfigFindEnvFile, NearestFirst) {
  const std::vector<SearchRow> rows = {
      {"in the start folder", {"a/b/c", "a"}, {}, "a/b/c", "a/b/c"},
      {"in a grandparent", {"a"}, {}, "a/b/c", "a"},
      {"nearest of two parents", {"a/b", "a"}, {}, "a/b/c", "a/b"},
      {"a folder named .env is passed over", {"a/b"}, {"a/b/c"}, "a/b/c", "a/b"},
      {"trailing separator on the start", {"a/b/c"}, {}, "a/b/c/", "a/b/c"},
      {"none in the tree", {}, {}, "a/b/c", std::nullopt},
  };
  for (const SearchRow& row : rows) {
    SCOPED_TRACE(row.label);
    const TempDir tmp;
    fs::create_directories(tmp.path() / "a" / "b" / "c");
    for (const std::string& folder : row.files) write_file(tmp.path() / folder / ".env", "X=1\n");
    for (const std::string& folder : row.folders) fs::create_directories(tmp.path() / folder / ".env");
    const std::optional<fs::path> found = find_env_file_upwards(tmp.path().string() + "/" + row.start);
    if (row.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, tmp.path() / *row.expected / ".env");
    } else if (found) {
      EXPECT_NE(found->string().rfind(tmp.path().string(), 0), 0u) << *found;
    }
  }
}

// --- Data folder and the default database URL --------------------------------

struct DataDirRow {
  const char* label;
  MaybeText local_app_data;  // "@" is replaced by the temp dir
  std::function<void(const fs::path& tmp)> prepare;
  std::string expected;  // relative to the temp dir; empty: ConfigError
};

TEST(ConfigDataDir, LocalAppDataOrHome) {
  const auto nothing = [](const fs::path&) {};
  const std::vector<DataDirRow> rows = {
      {"LOCALAPPDATA set", "@/local", nothing, "local/Mirevo"},
      {"missing parents created", "@/x/y/z", nothing, "x/y/z/Mirevo"},
      {"existing folder used",
       "@/local",
       [](const fs::path& tmp) { write_file(tmp / "local" / "Mirevo" / "kds_settings.json", "{}"); },
       "local/Mirevo"},
      {"LOCALAPPDATA empty", "", nothing, "home/.mirevo"},
      {"LOCALAPPDATA absent", std::nullopt, nothing, "home/.mirevo"},
      {"a file in the way", "@/local", [](const fs::path& tmp) { write_file(tmp / "local" / "Mirevo", "x"); }, ""},
      {"a file in the way of a parent", "@/file", [](const fs::path& tmp) { write_file(tmp / "file", "x"); }, ""},
  };
  for (const DataDirRow& row : rows) {
    SCOPED_TRACE(row.label);
    const EnvGuard guard{"LOCALAPPDATA", "HOME"};
    const TempDir tmp;
    MaybeText local = row.local_app_data;
    if (local && local->starts_with('@')) local = tmp.path().string() + local->substr(1);
    set_var("LOCALAPPDATA", local);
    set_var("HOME", (tmp.path() / "home").string());
    row.prepare(tmp.path());
    if (row.expected.empty()) {
      try {
        (void)data_dir();
        ADD_FAILURE() << "expected ConfigError";
      } catch (const ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find(*local + "/Mirevo"), std::string::npos) << error.what();
      }
      continue;
    }
    const fs::path expected = tmp.path() / row.expected;
    EXPECT_EQ(data_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(data_dir(), expected);  // a second use finds it existing
  }
}

TEST(ConfigDatabaseUrl, SqliteUrlRule) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"C:\\Data\\Mirevo\\kds.db", "sqlite:///C:/Data/Mirevo/kds.db"},
      {"/home/u/.mirevo/kds.db", "sqlite:////home/u/.mirevo/kds.db"},
      {"C:\\Users\\Zoë Ann\\App Data\\Mirevo\\kds.db", "sqlite:///C:/Users/Zoë Ann/App Data/Mirevo/kds.db"},
      {"\\\\server\\share\\kds.db", "sqlite://///server/share/kds.db"},
      {"/tmp/a%20b?c#d/kds.db", "sqlite:////tmp/a%20b?c#d/kds.db"},
  };
  for (const auto& [path, url] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sqlite_url_for_file(path), url);
  }
}

TEST(ConfigDatabaseUrl, LocalFileInDataFolder) {
  const EnvGuard guard{"LOCALAPPDATA"};
  const TempDir tmp;
  set_var("LOCALAPPDATA", (tmp.path() / "new").string());
  EXPECT_EQ(local_database_url(), "sqlite:///" + (tmp.path() / "new" / "Mirevo" / "kds.db").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "new" / "Mirevo"));
  EXPECT_EQ(choose_database_url("postgresql://h/db"), "postgresql://h/db");
}

// --- Development run or packaged program -------------------------------------

struct LayoutRow {
  const char* label;
  std::string exe;        // relative to the temp dir
  std::string build_dir;  // relative to the temp dir
  bool packaged;
};

TEST(ConfigLayout, DevelopmentRunOrPackaged) {
  const std::vector<LayoutRow> rows = {
      {"started from its build folder", "build/mirevo", "build", false},
      {"build folder reached through a link", "link/mirevo", "build", false},
      {"build folder reached with a detour", "build/../build/./mirevo", "build", false},
      {"a copy elsewhere", "pkg/mirevo", "build", true},
      {"a sub-folder of the build folder", "build/tests/mirevo", "build", true},
      {"build folder gone", "pkg/mirevo", "gone", true},
  };
  for (const LayoutRow& row : rows) {
    SCOPED_TRACE(row.label);
    const TempDir tmp;
    const fs::path source = tmp.path() / "checkout";
    for (const char* folder : {"build/tests", "pkg", "checkout/src/app"}) fs::create_directories(tmp.path() / folder);
    fs::create_directory_symlink(tmp.path() / "build", tmp.path() / "link");
    const fs::path exe = tmp.path() / row.exe;
    const fs::path work = tmp.path() / "work";

    const RunLayout layout = detect_layout(exe, work, tmp.path() / row.build_dir, source);
    EXPECT_EQ(layout.packaged, row.packaged);
    if (row.packaged) {
      const fs::path dir = exe.parent_path();
      EXPECT_EQ(layout.resource_dir, dir);
      EXPECT_EQ(layout.first_env_path, dir / ".env");
      EXPECT_EQ(layout.frontend_dir, dir / "frontend" / "dist-commercial");
      EXPECT_EQ(layout.second_env_search_start, work);
    } else {
      EXPECT_EQ(layout.resource_dir, source / "src");
      EXPECT_EQ(layout.first_env_path, source / "src" / ".env");
      EXPECT_EQ(layout.frontend_dir, source / "frontend" / "dist-commercial");
      EXPECT_EQ(layout.second_env_search_start, source / "src" / "app");
    }
  }
}

TEST(ConfigLayout, TestProgramOutsideTheBuildRootIsPackaged) {
  const fs::path exe = current_executable_path();
  ASSERT_TRUE(fs::is_regular_file(exe)) << exe;
  const RunLayout layout = detect_layout(exe, fs::current_path());
  EXPECT_TRUE(layout.packaged);
  EXPECT_EQ(layout.resource_dir, exe.parent_path());
  EXPECT_EQ(layout.second_env_search_start, fs::current_path());
}

}  // namespace
}  // namespace mirevo::config
