// The host property file: after any text the table holds exactly the
// assignments of the lines that make one (last one wins), keys trimmed and
// non-empty, values cut to 91 bytes and terminated, and property_get gives
// each of them back.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "platform/host/properties.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Narrows the half-open range [b, e) from both ends; all-blank text ends with b == e and gives "".
// A NUL is not a blank, so trimming stops at it.
std::string trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// What the file means, worked out line by line from the file's rules.
std::map<std::string, std::string> expected_table(const std::string &text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline ends at the text's end; otherwise next is past the newline, so
    // pos advances on every turn.
    size_t next = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = trimmed(text.substr(pos, next - pos));
    pos = next;
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    // A NUL in the key drops the whole line, while one in the value only ends the value there.
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    // Trimmed before the cut, so a long value whose 91st byte is a space keeps that space at its
    // end.
    std::string value = trimmed(line.substr(eq + 1)).substr(0, PROPERTY_VALUE_MAX - 1);
    out[key] = value.substr(0, value.find('\0'));  // as a C string
  }
  return out;
}

// entries counts callbacks while table merges equal keys, so the two differ when a key is reported
// twice.
struct Seen {
  std::map<std::string, std::string> table;
  size_t entries = 0;
};

void collect(const char *key, const char *value, void *ctx) {
  auto *seen = static_cast<Seen *>(ctx);
  FUZZ_CHECK(key != nullptr && value != nullptr);
  FUZZ_CHECK(memchr(value, '\0', PROPERTY_VALUE_MAX) != nullptr, "value not terminated within 92 bytes");
  ++seen->entries;
  seen->table[key] = value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  namespace host = ovra::platform::host;
  if (size == 0) {
    host::properties_reset();
  } else {
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    FUZZ_CHECK(f != nullptr);
    host::properties_load(f);
    fclose(f);
  }

  Seen seen;
  host::properties_for_each(collect, &seen);
  const auto expected = expected_table(text);
  FUZZ_CHECK(seen.entries == seen.table.size(), "a key is stored twice");
  FUZZ_CHECK(seen.table == expected, "table has %zu keys, the file assigns %zu", seen.table.size(),
             expected.size());
  for (const auto &[key, value] : seen.table) {
    FUZZ_CHECK(!key.empty() && !blank(key.front()) && !blank(key.back()), "untrimmed key [%s]", key.c_str());
    FUZZ_CHECK(value.size() <= PROPERTY_VALUE_MAX - 1);
    char got[PROPERTY_VALUE_MAX + 8];
    // The filler is not zero, so a NUL found at got[len] was written by property_get.
    memset(got, 0x5a, sizeof got);
    const int len = property_get(key.c_str(), got, "dflt");
    // An empty value reads as unset: "k=" stays in the table as "", yet property_get gives "dflt"
    // and length 4.
    const std::string want = value.empty() ? "dflt" : value;
    FUZZ_CHECK(len == static_cast<int>(want.size()) && got[len] == '\0' && want == got, "key [%s]", key.c_str());
  }
  // The table outlives this call, so it is emptied before the next input.
  host::properties_reset();
  return 0;
}
