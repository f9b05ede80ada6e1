// Property files the property fuzzer found to be read wrongly.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "platform/host/properties.h"
#include "platform/platform.h"

namespace {

namespace host = ovra::platform::host;

std::map<std::string, std::string> load(const std::string &text) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  EXPECT_NE(f, nullptr);
  host::properties_load(f);
  fclose(f);
  std::map<std::string, std::string> table;
  host::properties_for_each(
      [](const char *key, const char *value, void *ctx) {
        auto &t = *static_cast<std::map<std::string, std::string> *>(ctx);
        EXPECT_EQ(t.count(key), 0u) << "key stored twice: " << key;
        t[key] = value;
      },
      &table);
  return table;
}

std::string get(const char *key) {
  char buf[PROPERTY_VALUE_MAX + 4];
  memset(buf, 0x5a, sizeof buf);
  property_get(key, buf, "unset");
  return buf;
}

// A NUL byte inside a key (a corrupted file) used to store an entry that
// answered for the text before the NUL; two such lines stored the same
// name twice and the first, not the last, won.
TEST(PropertyFileRegress, KeyWithNulByteIsSkipped) {
  using namespace std::string_literals;
  struct Case {
    const char *name;
    std::string text;
    std::map<std::string, std::string> table;
    std::string a;  // property_get("a")
  } cases[] = {
      {"alone", "a\0x = 1\n"s, {}, "unset"},
      {"two such lines", "a\0x = 1\na\0y = 2\n"s, {}, "unset"},
      {"before a plain line", "a\0x = 1\na = 3\n"s, {{"a", "3"}}, "3"},
      {"after a plain line", "a = 3\na\0x = 1\n"s, {{"a", "3"}}, "3"},
      {"NUL in the value only", "a = 4\0junk\n"s, {{"a", "4"}}, "4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.text), c.table);
    EXPECT_EQ(get("a"), c.a);
  }
  host::properties_reset();
}

}  // namespace
