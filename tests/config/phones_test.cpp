/*
 * Checks the rules that keep one entry per phone, using tables of cases that give the state before
 * a call and the state expected after it. `same_phone` compares two optional serials; remembering
 * or connecting a phone uses serials to find pairings that belong to the same device under another
 * id. Whole lists are compared, so the order of pairings is part of each expectation.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace olvane::config {
namespace {

using Serial = std::optional<std::string>;

// Derives name and secret from the id, so two entries with equal id and serial compare equal in
// full.
LinkPaired entry(std::string id, Serial serial) {
  return {id, "name of " + id, "secret of " + id, std::move(serial)};
}

// Only ids and serials matter to these operations; the rest follows from the id.
std::vector<LinkPaired> entries(std::vector<std::pair<std::string, Serial>> list) {
  std::vector<LinkPaired> out;
  for (auto& [id, serial] : list) out.push_back(entry(id, serial));
  return out;
}

// Two absent or two empty serials do not match, otherwise all phones without a serial would count
// as one. The comparison is exact: case and a trailing space both make a difference.
TEST(SamePhone, NeedsTwoEqualNonEmptySerials) {
  struct Case {
    Serial a, b;
    bool same;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"R58M", std::nullopt, false},
      {std::nullopt, "R58M", false},
      {"", "", false},
      {"R58M", "R58M", true},
      {"R58M", "R58N", false},
      {"r58m", "R58M", false},
      {"R58M", "R58M ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_phone(c.a, c.b), c.same)
        << c.a.value_or("<none>") << " / " << c.b.value_or("<none>");
  }
}

// The result tells whether the serial was new, not whether anything changed: replacing "Old" by
// "New" still returns false. An absent name keeps the stored one, and `full_mode` of a known
// device is left as it was.
TEST(RememberDevice, AddsNewSerialsAndKeepsOrReplacesNames) {
  struct Case {
    const char* what;
    std::optional<DeviceConfig> before;  // the entry for "S" before the call
    Serial name;
    bool added;
    DeviceConfig after;
  };
  const Case cases[] = {
      {"new without name", std::nullopt, std::nullopt, true, {std::nullopt, true}},
      {"new with name", std::nullopt, "Pixel", true, {"Pixel", true}},
      {"known, name replaced", DeviceConfig{"Old", false}, "New", false, {"New", false}},
      {"known, name kept", DeviceConfig{"Old", false}, std::nullopt, false, {"Old", false}},
      {"known without name, named", DeviceConfig{}, "Pixel", false, {"Pixel", true}},
  };
  for (const Case& c : cases) {
    Config config;
    // A second device that the call must leave untouched.
    config.devices["other"] = {"Other", false};
    if (c.before) config.devices["S"] = *c.before;

    EXPECT_EQ(config.remember("S", c.name), c.added) << c.what;

    // Checked before the lookups below, because `operator[]` would itself create a missing entry.
    EXPECT_EQ(config.devices.size(), 2u) << c.what;
    EXPECT_EQ(config.devices["S"], c.after) << c.what;
    EXPECT_EQ(config.devices["other"], (DeviceConfig{"Other", false})) << c.what;
  }
}

// Entries with the same id or the same non-empty serial are removed, then the new one is appended.
// With a/S1, b/S2, x/S9 stored, adding a/S2 drops a by id and b by serial, which leaves x/S9,
// a/S2.
TEST(RememberPaired, DropsEntriesOfTheSameIdOrPhoneAndAppends) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Serial>> before;
    std::pair<std::string, Serial> added;
    std::vector<std::pair<std::string, Serial>> after;
  };
  const Case cases[] = {
      {"first pairing", {}, {"a", "S1"}, {{"a", "S1"}}},
      {"same id moves to the end",
       {{"a", "S1"}, {"b", "S2"}},
       {"a", "S3"},
       {{"b", "S2"}, {"a", "S3"}}},
      {"same serial, other id replaced",
       {{"a", "S1"}, {"b", "S2"}},
       {"c", "S1"},
       {{"b", "S2"}, {"c", "S1"}}},
      {"same id and another with the serial",
       {{"a", "S1"}, {"b", "S2"}, {"x", "S9"}},
       {"a", "S2"},
       {{"x", "S9"}, {"a", "S2"}}},
      {"empty serial replaces only the same id",
       {{"a", ""}, {"b", ""}, {"c", std::nullopt}},
       {"b", ""},
       {{"a", ""}, {"c", std::nullopt}, {"b", ""}}},
      {"empty serial, new id",
       {{"a", ""}, {"b", std::nullopt}},
       {"c", ""},
       {{"a", ""}, {"b", std::nullopt}, {"c", ""}}},
      {"absent serial, new id",
       {{"a", "S1"}},
       {"b", std::nullopt},
       {{"a", "S1"}, {"b", std::nullopt}}},
  };
  for (const Case& c : cases) {
    LinkConfig link;
    link.paired = entries(c.before);
    link.remember(entry(c.added.first, c.added.second));
    EXPECT_EQ(link.paired, entries(c.after)) << c.what;
  }
}

TEST(RememberPaired, KeepsTheNewEntryWhole) {
  LinkConfig link;
  link.paired = entries({{"a", "S1"}});
  // Same id and serial as the stored entry but another name and secret, so keeping any old field
  // would show.
  const LinkPaired fresh{"a", "Renamed", "new secret", "S1"};
  link.remember(fresh);
  ASSERT_EQ(link.paired.size(), 1u);
  EXPECT_EQ(link.paired[0], fresh);
}

// Sets the serial on the entry with the given id and drops other entries with that serial. The
// entry keeps its place, unlike with `remember`: from b/S1, a/S1, c/S2, connecting a with S1
// leaves a/S1, c/S2. An unknown id adds nothing but still removes stale entries.
TEST(Connected, RecordsTheSerialAndDropsStalePairings) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Serial>> before;
    std::string id;
    // Absent or empty means the serial is not known; the list then stays as it is.
    std::optional<std::string_view> serial;
    // The expected return value: true when the list was altered, by a new serial or a dropped
    // entry.
    bool changed;
    std::vector<std::pair<std::string, Serial>> after;
  };
  const Case cases[] = {
      {"absent serial",
       {{"a", "S1"}, {"b", "S2"}},
       "a",
       std::nullopt,
       false,
       {{"a", "S1"}, {"b", "S2"}}},
      {"empty serial", {{"a", "S1"}, {"b", ""}}, "a", "", false, {{"a", "S1"}, {"b", ""}}},
      {"serial already known", {{"a", "S1"}}, "a", "S1", false, {{"a", "S1"}}},
      {"serial changed", {{"a", "S1"}, {"b", "S2"}}, "a", "S3", true, {{"a", "S3"}, {"b", "S2"}}},
      {"serial learnt", {{"a", std::nullopt}}, "a", "S1", true, {{"a", "S1"}}},
      {"stale pairing dropped",
       {{"b", "S1"}, {"a", "S1"}, {"c", "S2"}},
       "a",
       "S1",
       true,
       {{"a", "S1"}, {"c", "S2"}}},
      {"stale dropped and serial set",
       {{"a", std::nullopt}, {"b", "S1"}},
       "a",
       "S1",
       true,
       {{"a", "S1"}}},
      {"unknown id, nothing stale", {{"a", "S1"}}, "z", "S2", false, {{"a", "S1"}}},
      {"unknown id, stale dropped", {{"a", "S1"}, {"b", "S2"}}, "z", "S1", true, {{"b", "S2"}}},
  };
  for (const Case& c : cases) {
    LinkConfig link;
    link.paired = entries(c.before);
    EXPECT_EQ(link.connected(c.id, c.serial), c.changed) << c.what;
    EXPECT_EQ(link.paired, entries(c.after)) << c.what;
  }
}

}  // namespace
}  // namespace olvane::config
