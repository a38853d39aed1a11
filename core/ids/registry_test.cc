/*
 * Tests the event registry from two sides. The embedded document is read through EventRegistry and
 * held to exact counts and levels, so a change to events.json has to be matched here. Small
 * documents assembled by the Registry helper go through loadRegistry, which shows its refusals
 * with their full texts and how names are found in the hash table. The last test runs the variant
 * that ends the process on a broken document.
 */
#include "core/ids/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace brindlex::observability {
namespace {

using Levels = std::tuple<std::string, std::string, std::string>;

// The order is entry, terminal, stream; the level tables below are written in the same order.
Levels LevelsOf(const EventDefinition& e) { return {e.entry_level, e.terminal_level, e.stream_level}; }

TEST(EmbeddedRegistryTest, HoldsTheEventsAndMappingsOfTheProtocol) {
  const registryFile& file = EventRegistry().file();
  EXPECT_EQ(file.schema_version, 1);
  // The 218 events are the 216 counted by level below plus the two left out of that count. Adding
  // an event changes this number and one of the level counts.
  ASSERT_EQ(file.events.size(), 218u);
  EXPECT_EQ(file.protocol_mappings.size(), 174u);
  EXPECT_EQ(file.events.front().name, "dashboard.operation");
  EXPECT_EQ(file.events.back().name, "push.notification.deliver");

  // The core's own records name these; the second pair has no place in the
  // protocol's list, so they stay out of its level counts.
  const std::map<std::string, Levels> own = {
      {"application.lifecycle", {"info", "info", "debug"}},
      {"application.diagnostic", {"debug", "warn", "debug"}},
      {"connection.lifecycle", {"info", "info", "debug"}},
      {"application.config.unknown_keys", {"debug", "warn", "debug"}},
      {"desktop.update.check", {"debug", "warn", "debug"}},
  };
  // Looks names up through both Find and IsRegisteredEvent. The null check is an ASSERT because
  // the next line dereferences the pointer.
  for (const auto& [name, levels] : own) {
    const EventDefinition* def = EventRegistry().Find(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_EQ(LevelsOf(*def), levels) << name;
    EXPECT_TRUE(IsRegisteredEvent(name)) << name;
  }

  std::map<Levels, int> counts;
  for (const EventDefinition& e : file.events) {
    if (e.name != "application.config.unknown_keys" && e.name != "desktop.update.check") ++counts[LevelsOf(e)];
  }
  const std::map<Levels, int> expected = {
      {{"info", "info", "debug"}, 107}, {{"debug", "debug", "debug"}, 60}, {{"debug", "info", "debug"}, 21},
      {{"debug", "warn", "debug"}, 11}, {{"info", "info", "info"}, 5},     {{"warn", "warn", "warn"}, 4},
      {{"error", "error", "debug"}, 3}, {{"info", "warn", "debug"}, 2},    {{"info", "error", "debug"}, 1},
      {{"error", "error", "error"}, 1}, {{"warn", "error", "warn"}, 1},
  };
  // Comparing whole maps also catches a combination of levels that is not listed, which checking
  // the listed counts one by one would miss.
  EXPECT_EQ(counts, expected);

  // The two kinds add up to the total above: 166 + 8 = 174. A mapping with neither an event nor
  // the flag would raise neither count, though loadRegistry already refuses one.
  int with_event = 0, preserving = 0;
  for (const ProtocolMapping& m : file.protocol_mappings) {
    if (m.preserve_root_event) {
      ++preserving;
    } else if (!m.event.empty()) {
      ++with_event;
    }
  }
  EXPECT_EQ(with_event, 166);
  EXPECT_EQ(preserving, 8);
}

// Event names are compared byte for byte, so the last name fails on its capitals alone; case
// folding applies to the JSON member names, not to their values. The empty name is a valid
// question with the answer no.
TEST(EmbeddedRegistryTest, UnknownEventIsNotRegistered) {
  EXPECT_FALSE(IsRegisteredEvent("application.unknown"));
  EXPECT_FALSE(IsRegisteredEvent(""));
  EXPECT_FALSE(IsRegisteredEvent("Application.Lifecycle"));
}

// Builds a document from raw JSON fragments, which go in unchanged so that a test can pass a wrong
// shape. The function hides the class of the same name in this scope, which is why the tests write
// observability::Registry for the class.
std::string Registry(std::string events, std::string mappings = "[]", int schema = 1) {
  return "{\"schema_version\":" + std::to_string(schema) + ",\"events\":" + events +
         ",\"protocol_mappings\":" + mappings + "}";
}

constexpr const char* kEvent = R"({"name":"a.b","entry_level":"info","terminal_level":"info","stream_level":"debug"})";

// Each document breaks one rule and is otherwise acceptable, so the expected text can come from
// one check only. Texts are compared in full: rewording a message in loadRegistry means changing
// it here.
TEST(LoadRegistryTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string one = std::string("[") + kEvent + "]";
  const Case cases[] = {
      {"schema version 2", Registry(one, "[]", 2), "unsupported observability registry schema: 2"},
      {"empty event name",
       Registry(R"([{"name":"","entry_level":"info","terminal_level":"info","stream_level":"info"}])"),
       "observability event with empty name"},
      {"level fatal",
       Registry(R"([{"name":"a.b","entry_level":"info","terminal_level":"fatal","stream_level":"info"}])"),
       "observability event a.b has an invalid level"},
      {"level absent", Registry(R"([{"name":"a.b","entry_level":"info","terminal_level":"info"}])"),
       "observability event a.b has an invalid level"},
      {"duplicate event", Registry(std::string("[") + kEvent + "," + kEvent + "]"),
       "duplicate observability event: a.b"},
      {"blank protocol type", Registry(one, R"([{"protocol_type":" \t","event":"a.b"}])"),
       "observability protocol mapping with empty protocol type"},
      {"mapping without event", Registry(one, R"([{"protocol_type":"t.x"}])"),
       "observability protocol mapping t.x has no event"},
      {"mapping to unregistered event", Registry(one, R"([{"protocol_type":"t.x","event":"x.y"}])"),
       "observability protocol mapping t.x references unregistered event x.y"},
      {"blank protocol type even when preserving",
       Registry(one, R"([{"protocol_type":"","preserve_root_event":true}])"),
       "observability protocol mapping with empty protocol type"},
  };
  for (const Case& c : cases) {
    Result<observability::Registry> registry = loadRegistry(c.text);
    ASSERT_FALSE(registry) << c.name;
    EXPECT_EQ(registry.error().text(), c.error) << c.name;
  }
}

TEST(LoadRegistryTest, UnreadableDocumentNamesTheFile) {
  // The first text is cut off and fails to parse. The second is well-formed JSON but has an object
  // where the events array belongs, so it fails in decoding. Both must carry the same prefix.
  for (std::string text : {std::string("{"), Registry("{}")}) {
    Result<observability::Registry> registry = loadRegistry(text);
    ASSERT_FALSE(registry) << text;
    // rfind with position 0 tests for a prefix; what follows it is the JSON reader's own wording
    // and is left open.
    EXPECT_EQ(registry.error().text().rfind("parse observability events.json: ", 0), 0u) << registry.error().text();
  }
}

TEST(LoadRegistryTest, PreservingMappingNeedsNoEvent) {
  const std::string one = std::string("[") + kEvent + "]";
  Result<observability::Registry> registry = loadRegistry(
      Registry(one, R"([{"protocol_type":"t.x","preserve_root_event":true},{"protocol_type":"t.y","event":"a.b"}])"));
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_TRUE(registry->IsRegistered("a.b"));
  EXPECT_EQ(registry->file().protocol_mappings.size(), 2u);
}

// Lookups hash a name's length and its first and last bytes: names of every
// length, and names alike in all of those (they share a start of the probe),
// each find their own event; a changed byte anywhere, a byte less or a byte
// more finds nothing; a repeat of any of them is refused.
TEST(LoadRegistryTest, EveryNameFindsItsOwnEventOnly) {
  std::vector<std::string> names;
  // Lengths 1 to 20 reach all three branches of NameHash: under 4 bytes, 4 to 7, and 8 or more.
  for (size_t length = 1; length <= 20; ++length) names.push_back(std::string(length, 'e'));
  // These eight names are 19 bytes long, begin with "stream.p" and end with "finished", so they
  // hash alike and only the probe and the full comparison tell them apart.
  for (char middle = 'a'; middle <= 'h'; ++middle) names.push_back(std::string("stream.p.") + middle + ".finished");
  // The closing bracket is left off until use, so that a repeated event can still be appended
  // further down.
  std::string events = "[";
  for (const std::string& name : names) {
    if (events.size() > 1) events += ",";
    events += R"({"name":")" + name + R"(","entry_level":"info","terminal_level":"info","stream_level":"debug"})";
  }
  Result<observability::Registry> registry = loadRegistry(Registry(events + "]"));
  ASSERT_TRUE(registry) << registry.error().text();
  for (size_t i = 0; i < names.size(); ++i) {
    const EventDefinition* def = registry->Find(names[i]);
    ASSERT_NE(def, nullptr) << names[i];
    // Comparing addresses shows that the name led to its own position, not merely to an event with
    // equal levels.
    EXPECT_EQ(def, &registry->file().events[i]) << names[i];
  }
  for (const std::string& name : names) {
    for (size_t pos = 0; pos < name.size(); ++pos) {
      std::string changed = name;
      // No name contains "X", so the changed name cannot be another registered one. In a 19-byte
      // name, bytes 8 to 10 lie outside the hash, and a change there is caught by the comparison
      // alone.
      changed[pos] = 'X';
      EXPECT_FALSE(registry->IsRegistered(changed)) << changed;
    }
    EXPECT_FALSE(registry->IsRegistered(name + "X")) << name;
    if (name[0] != 'e') EXPECT_FALSE(registry->IsRegistered(name.substr(1))) << name;  // all-e names nest
    Result<observability::Registry> twice = loadRegistry(Registry(events + "," + R"({"name":")" + name +
                                                                  R"(","entry_level":"info","terminal_level":"info","stream_level":"debug"}])"));
    ASSERT_FALSE(twice) << name;
    EXPECT_EQ(twice.error().text(), "duplicate observability event: " + name);
  }
  for (const EventDefinition& e : EventRegistry().file().events) EXPECT_EQ(EventRegistry().Find(e.name), &e) << e.name;
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and matches
// the message against the child's standard error.
TEST(LoadRegistryOrExitTest, BrokenDocumentEndsTheProcessWithTheMessage) {
  EXPECT_EXIT(LoadRegistryOrExit(Registry("[]", "[]", 2)), testing::ExitedWithCode(1),
              "unsupported observability registry schema: 2");
}

}  // namespace
}  // namespace brindlex::observability
