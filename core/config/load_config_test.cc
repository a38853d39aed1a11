/*
 * Runs LoadConfig against real files in a temporary directory that also serves as HOME, and checks
 * either the exact error text or the loaded values. The fixture writes one case's file, or leaves
 * it absent, and loads it from the default or the named place. Most tests are tables of TOML texts
 * walked in a loop, so each load starts by removing the file of the case before. The tests change
 * HOME for the whole process and rely on SetUp to set it again before the next one.
 */
#include "core/config/load_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/redaction/private_value.h"

namespace brindlex::config {
namespace {

namespace fs = std::filesystem;

// Where the case's file lies: the default place under HOME (config_path
// empty), or /etc/app/desktop.toml under the test root, named by config_path.
enum class Place { kDefault, kNamed };

// Gives each test a directory tree of its own, with HOME inside it, so that no test reads the
// user's real configuration or sees files left by another.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "load-config-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in the buffer itself, which is why tmpl must
    // be a mutable string and is copied to root_ only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home/me";
    fs::create_directories(home_ + "/.brindlex");
    fs::create_directories(root_ + "/etc/app");
    // SetUp runs before every test, so this also repairs the environment after HomeMustBeSet,
    // which leaves HOME empty.
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes text (when given) at the place and loads from there.
  Result<Config> Load(Place place, const std::optional<std::string>& text) {
    std::string file = place == Place::kDefault ? home_ + "/.brindlex/desktop.toml"
                                                : root_ + "/etc/app/desktop.toml";
    // Cases of one test share the same file path. Without the removal, a case with no text would
    // load the file of the case before it instead of meeting a missing one.
    fs::remove(file);
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before LoadConfig opens it. Binary mode keeps the byte count exact for the size-bound tests.
    if (text) std::ofstream(file, std::ios::binary) << *text;
    // The default place is reached by the empty path, which makes LoadConfig build the name from
    // HOME; passing the full name would turn a missing file into an error.
    return LoadConfig(place == Place::kDefault ? "" : file);
  }

  // text with "{root}" and "{home}" replaced by the test's directories.
  std::string Expand(std::string text) const {
    for (auto [mark, value] : {std::pair{std::string("{root}"), root_},
                               std::pair{std::string("{home}"), home_}}) {
      // Each search starts again at the front until no mark is left, so neither directory may
      // itself contain the mark it replaces, or the loop would not end.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  // home_ lies below root_, so removing root_ in TearDown clears both.
  std::string root_;
  std::string home_;
};

// The cases cover each stage of LoadConfig, and the prefix of the message tells which one refused:
// "read", "decode" and "resolve log.dir" are added by LoadConfig, while errors of Validate come
// back as they are.
TEST_F(LoadConfigTest, Failures) {
  struct Case {
    std::string name;
    Place place;
    std::optional<std::string> toml;
    std::string want;  // exact error text after {root}/{home} expansion
  };
  const Case cases[] = {
      {"named file missing", Place::kNamed, std::nullopt,
       "read Desktop configuration: open {root}/etc/app/desktop.toml: No such file or directory"},
      {"log.dir of another user", Place::kNamed, "[log]\ndir = \"~other/logs\"\n",
       "resolve log.dir: only current-user home expansion is supported"},
      {"empty log.dir", Place::kNamed, "[log]\ndir = \"\"\n",
       "resolve log.dir: path must not be empty"},
      {"log.dir with a NUL", Place::kNamed, "[log]\ndir = \"logs\\u0000x\"\n",
       "resolve log.dir: path must not contain a NUL byte"},
      {"http origin", Place::kDefault, "[cloud]\nbase_url = \"http://cloud.example\"\n",
       "cloud.base_url must be an HTTPS origin without credentials, query or path"},
      {"origin with a longer path", Place::kDefault,
       "[cloud]\nbase_url = \"https://cloud.example/api\"\n",
       "cloud.base_url must be an HTTPS origin without credentials, query or path"},
      {"origin with a query", Place::kDefault,
       "[cloud]\nbase_url = \"https://cloud.example/?a=1\"\n",
       "cloud.base_url must be an HTTPS origin without credentials, query or path"},
      {"origin with an empty query", Place::kDefault,
       "[cloud]\nbase_url = \"https://cloud.example?\"\n",
       "cloud.base_url must be an HTTPS origin without credentials, query or path"},
      {"origin with a fragment", Place::kDefault,
       "[cloud]\nbase_url = \"https://cloud.example#x\"\n",
       "cloud.base_url must be an HTTPS origin without credentials, query or path"},
      {"origin with user information", Place::kDefault,
       "[cloud]\nbase_url = \"https://me:pw@cloud.example\"\n",
       "cloud.base_url must be an HTTPS origin without credentials, query or path"},
      {"feed override over http", Place::kDefault,
       "[update]\nfeed_override = \"http://feed.example/appcast.xml\"\n",
       "update.feed_override must be an HTTPS URL without credentials, query or fragment"},
      {"feed override with a query", Place::kDefault,
       "[update]\nfeed_override = \"https://feed.example/a?b=c\"\n",
       "update.feed_override must be an HTTPS URL without credentials, query or fragment"},
      {"log.format", Place::kDefault, "[log]\nformat = \"text\"\n", "log.format must be json"},
      {"log.level in capitals", Place::kDefault, "[log]\nlevel = \"INFO\"\n",
       "log.level must be debug, info, warn or error"},
      {"log.output", Place::kDefault, "[log]\noutput = \"syslog\"\n",
       "log.output must be file, stdout, stderr or both"},
      {"retention of 0 hours", Place::kDefault, "[log]\nretention_hours = 0\n",
       "log.retention_hours must be positive"},
      {"rotation 24h1s", Place::kDefault, "[log]\nrotation_interval = \"24h1s\"\n",
       "log.rotation_interval must be positive and at most 24h"},
      {"rotation 0", Place::kDefault, "[log]\nrotation_interval = \"0\"\n",
       "log.rotation_interval must be positive and at most 24h"},
      {"rotation -1h", Place::kDefault, "[log]\nrotation_interval = \"-1h\"\n",
       "log.rotation_interval must be positive and at most 24h"},
      {"rotation no duration", Place::kDefault, "[log]\nrotation_interval = \"daily\"\n",
       "parse log.rotation_interval: time: invalid duration \"daily\""},
      {"max_total_bytes 0", Place::kDefault, "[log]\nmax_total_bytes = 0\n",
       "log byte limits must be positive"},
      {"string for an integer", Place::kDefault, "[log]\nlevel = \"info\"\nretention_hours = \"72\"\n",
       "decode Desktop configuration: toml: line 3 (key \"log.retention_hours\"): incompatible "
       "types: TOML value has type string; destination has type integer"},
      {"value in place of a table", Place::kDefault, "log = 3\n",
       "decode Desktop configuration: toml: line 1 (key \"log\"): incompatible types: TOML value "
       "has type integer; destination has type table"},
      {"first wrong type in file order", Place::kDefault,
       "[window]\nuse_system_title_bar = 1\n[cloud]\nbase_url = true\n",
       "decode Desktop configuration: toml: line 2 (key \"window.use_system_title_bar\"): "
       "incompatible types: TOML value has type integer; destination has type boolean"},
  };
  for (const Case& c : cases) {
    Result<Config> got = Load(c.place, c.toml);
    // A load that succeeds has no error to read, so the test must stop here rather than go on to
    // the comparison.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), Expand(c.want)) << c.name;
  }
}

TEST_F(LoadConfigTest, PathWithANulIsRefusedNotCutShort) {
  // The part before the NUL names a real file, which must not be read.
  const std::string file = root_ + "/etc/app/desktop.toml";
  // The file is valid on purpose: if the path were cut at the NUL, the load would succeed and the
  // test would fail on the next check.
  std::ofstream(file) << "[window]\nuse_system_title_bar = true\n";
  // The length of 9 is needed because a plain C string would end at the leading NUL: one NUL, then
  // the eight characters of ".d/other".
  Result<Config> got = LoadConfig(file + std::string("\0.d/other", 9));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "resolve Desktop configuration: path must not contain a NUL byte");
}

// Only the text up to "column " is compared, so the test fixes the line and the form of the
// message but leaves the column and the parser's own wording open.
TEST_F(LoadConfigTest, SyntaxErrorNamesThePosition) {
  Result<Config> got = Load(Place::kDefault, "[log]\nlevel = = \"info\"\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("decode Desktop configuration: toml: line 2, column "))
      << got.error().text();
}

// A text of repeated parts: "a.a.a" for Parts("a", ".", 3).
std::string Parts(const std::string& part, const std::string& joint, size_t n) {
  std::string out;
  // The joint goes before every part but the first, so n parts have n - 1 joints and n = 0 gives
  // the empty text.
  for (size_t i = 0; i < n; ++i) out += (i ? joint : "") + part;
  return out;
}

// Files that the TOML library would follow down the stack (one dotted key of
// 30,000 parts ended the process) are refused by the reader before it.
TEST_F(LoadConfigTest, HostileShapesAreRefusedBeforeDecoding) {
  struct Case {
    std::string name;
    std::string toml;
    // Compared without Expand, since none of these messages holds a path.
    std::string want;
  };
  // The columns follow from the shapes, as the 65th part is the one refused. For "a." repeated, 64
  // parts take 128 characters, so it starts at column 129. In the header, "[" and 64 times the
  // four characters of "t . " give 257, hence 258. A quoted part with its dot takes six, and 64 *
  // 6 = 384 leads to 385; its inner dot adds no part.
  const Case cases[] = {
      {"a key of 30,000 parts", Parts("a", ".", 30000) + " = 1\n",
       "decode Desktop configuration: toml: line 1, column 129: a dotted key of more than 64 parts"},
      {"a table header of 65 parts", "[log]\nlevel = \"info\"\n[" + Parts("t", " . ", 65) + "]\n",
       "decode Desktop configuration: toml: line 3, column 258: a dotted key of more than 64 parts"},
      {"quoted parts count as parts", Parts("\"x.y\"", ".", 65) + " = true\n",
       "decode Desktop configuration: toml: line 1, column 385: a dotted key of more than 64 parts"},
      {"keys nested in inline tables", Parts("a.b.c.d.e.f.g.h = {", " ", 15) + "z = 1" + Parts("}", "", 15) + "\n",
       "decode Desktop configuration: toml: line 1, column 285: keys and values nested more than 128 deep"},
      {"a file over the size bound", "# " + std::string(kMaxConfigFileBytes, 'x') + "\n",
       "read Desktop configuration: file is larger than 262144 bytes"},
  };
  // In the nested case a group adds nine levels, eight keys and one table, and takes 20 characters
  // with its blank. Fourteen groups reach level 126 in 280 characters; in the next one a is 127, b
  // is 128 and c, at column 285, is 129 and refused. The last case has 262144 x's plus "# " and a
  // line end, three bytes over the bound.
  for (const Case& c : cases) {
    Result<Config> got = Load(Place::kDefault, c.toml);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

// Dots in strings, comments, numbers and times are no key parts; a key at
// the bound and a file of exactly the size bound still load.
TEST_F(LoadConfigTest, BoundsLeaveOrdinaryFilesAlone) {
  // The string m tests where a multi-line string ends: the backslash escapes the first of three
  // quotes, so the two left do not close it and a.b.c is still text. The key of 64 parts at the
  // end is the longest one allowed.
  std::string text = "# a.b.c." + Parts("d", ".", 100) + "\n" +
                     "[cloud]\nbase_url = \"https://cloud.a.b.example\"\n" +
                     "[log]\nlevel = 'warn' # " + Parts("x", ".", 70) + "\n" +
                     "[extra]\nm = \"\"\"\n" + Parts("s", ".", 70) + "\\\"\"\" a.b.c \"\"\"\n" +
                     "f = [1.5, 2.25, " + Parts("3.5", ", ", 200) + "]\nt = 1979-05-27T07:32:00.999\n" +
                     "lit = '''" + Parts("q", ".", 90) + "'''\n" + Parts("k", ".", 64) + " = 1\n";
  // Pads with one more comment line. "# " and the line end take three bytes, which are subtracted
  // so that the total is exactly the bound.
  text += "# " + std::string(kMaxConfigFileBytes - text.size() - 3, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxConfigFileBytes);
  Result<Config> got = Load(Place::kDefault, text);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->log.level, "warn");
  EXPECT_EQ(got->cloud.base_url, "https://cloud.a.b.example");
  // All keys after [extra], the 64-part one included, belong to that table, and an unknown table
  // is listed once by its own name.
  EXPECT_EQ(got->unknown_keys, (std::vector<std::string>{"extra"}));
}

// The port is not a number, so the origin fails while being parsed and not on the HTTPS origin
// rule, which has its own message. The refused value is looked up in the error chain as a
// privateValueError and must be the text as written in the file.
TEST_F(LoadConfigTest, UnparsableOriginCarriesItAsPrivateValue) {
  Result<Config> got = Load(Place::kDefault, "[cloud]\nbase_url = \"https://cloud.example:port\"\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("parse cloud.base_url: ")) << got.error().text();
  const auto* priv = As<desktopclient::privateValueError>(got.error());
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(priv->value(), "https://cloud.example:port");
}

// An unset and an empty HOME are different states of the environment but must give the same error.
// LoadConfig checks this before it looks at any file.
TEST_F(LoadConfigTest, HomeMustBeSet) {
  for (bool set_empty : {false, true}) {
    if (set_empty) {
      setenv("HOME", "", 1);
    } else {
      unsetenv("HOME");
    }
    Result<Config> got = LoadConfig("");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "locate Desktop user directory: $HOME is not defined");
  }
}

TEST_F(LoadConfigTest, Successes) {
  struct Case {
    std::string name;
    Place place;
    std::optional<std::string> toml;
    // Receives the loaded configuration; each case checks just the values it is about.
    std::function<void(const Config&)> check;
  };
  // The checks capture this by reference, so it has to outlive the loop that calls them.
  const std::string default_path = home_ + "/.brindlex/desktop.toml";
  const Case cases[] = {
      {"no file at the default place", Place::kDefault, std::nullopt,
       [&](const Config& c) {
         EXPECT_EQ(c.source, "defaults");
         // The path is filled in even though no file was found there.
         EXPECT_EQ(c.path, default_path);
         EXPECT_EQ(c.log.dir, home_ + "/.brindlex/logs");
         EXPECT_TRUE(c.unknown_keys.empty());
         EXPECT_TRUE(c.AutoCloudRouting());
         EXPECT_TRUE(c.IsProdRealm());
       }},
      {"empty file", Place::kNamed, "",
       [&](const Config& c) {
         EXPECT_EQ(c.source, "file");
         EXPECT_EQ(c.path, root_ + "/etc/app/desktop.toml");
         // The default log directory starts with ~, so it goes under HOME and not next to the
         // named file, unlike a relative one.
         EXPECT_EQ(c.log.dir, home_ + "/.brindlex/logs");
         EXPECT_EQ(c.log.level, "debug");
         EXPECT_EQ(c.log.retention_hours, 72);
         EXPECT_EQ(c.log.max_file_bytes, 10000000);
         EXPECT_EQ(c.log.max_total_bytes, 500000000);
       }},
      {"relative log.dir lies next to the file", Place::kNamed, "[log]\ndir = \"logs/./desktop/\"\n",
       [&](const Config& c) { EXPECT_EQ(c.log.dir, root_ + "/etc/app/logs/desktop"); }},
      {"log.dir of ~ alone", Place::kNamed, "[log]\ndir = \"~\"\n",
       [&](const Config& c) { EXPECT_EQ(c.log.dir, home_); }},
      {"AUTO with blanks", Place::kDefault, "[cloud]\nbase_url = \"  AUTO \"\n",
       [](const Config& c) {
         // Blanks around the word and its case do not matter for the routing, yet the value itself
         // is kept as written, as the last check shows.
         EXPECT_TRUE(c.AutoCloudRouting());
         EXPECT_TRUE(c.IsProdRealm());
         EXPECT_EQ(c.cloud.base_url, "  AUTO ");
       }},
      {"origin with path /", Place::kDefault, "[cloud]\nbase_url = \"https://cloud.example:8443/\"\n",
       [](const Config& c) {
         EXPECT_FALSE(c.AutoCloudRouting());
         EXPECT_FALSE(c.IsProdRealm());
       }},
      {"rotation of exactly 24h", Place::kDefault, "[log]\nrotation_interval = \"24h\"\n",
       [](const Config& c) { EXPECT_EQ(c.log.rotation_interval, "24h"); }},
      {"rotation written as 1h30m", Place::kDefault, "[log]\nrotation_interval = \"1h30m\"\n",
       [](const Config& c) { EXPECT_EQ(c.log.rotation_interval, "1h30m"); }},
      {"feed override of blanks", Place::kDefault, "[update]\nfeed_override = \"   \"\n",
       [](const Config& c) { EXPECT_EQ(c.update.feed_override, "   "); }},
      {"unknown keys in file order", Place::kDefault,
       "source = \"file\"\n[log]\nlevel = \"warn\"\ncolour = \"red\"\n[cloud]\nrealm = \"dev\"\n"
       "[extra]\na = 1\n",
       [](const Config& c) {
         // A top-level key named source is an unknown key like any other, and cloud.realm is
         // listed too: the file cannot set the field of that name, which stays empty. The table
         // extra appears once, without its key a.
         EXPECT_EQ(c.unknown_keys,
                   (std::vector<std::string>{"source", "log.colour", "cloud.realm", "extra"}));
         EXPECT_EQ(c.log.level, "warn");
         EXPECT_EQ(c.source, "file");
         EXPECT_EQ(c.cloud.realm, "");
       }},
      {"every key set", Place::kDefault,
       "[cloud]\nbase_url = \"https://cloud.example\"\n"
       "[log]\nformat = \"json\"\nlevel = \"error\"\noutput = \"both\"\ndir = \"/var/log/app\"\n"
       "retention_hours = 1\nrotation_interval = \"90m\"\nmax_file_bytes = 5\nmax_total_bytes = 6\n"
       "[update]\nearly_access = true\nfeed_override = \"https://feed.example/a.xml\"\n"
       "[window]\nuse_system_title_bar = true\n"
       "[diagnostics]\ninteraction_flight_recorder = true\n",
       [](const Config& c) {
         // The log values checked here all differ from those in Defaults, so a key that the
         // decoder passed over would show.
         EXPECT_EQ(c.cloud.base_url, "https://cloud.example");
         EXPECT_EQ(c.log.output, "both");
         EXPECT_EQ(c.log.dir, "/var/log/app");
         EXPECT_EQ(c.log.retention_hours, 1);
         EXPECT_EQ(c.log.max_file_bytes, 5);
         EXPECT_EQ(c.log.max_total_bytes, 6);
         EXPECT_TRUE(c.update.early_access);
         EXPECT_EQ(c.update.feed_override, "https://feed.example/a.xml");
         EXPECT_TRUE(c.window.use_system_title_bar);
         EXPECT_TRUE(c.diagnostics.interaction_flight_recorder);
       }},
  };
  for (const Case& c : cases) {
    // The expectations inside check do not name their case, so the trace adds it to their failure
    // messages.
    SCOPED_TRACE(c.name);
    Result<Config> got = Load(c.place, c.toml);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    c.check(*got);
  }
}

}  // namespace
}  // namespace brindlex::config
