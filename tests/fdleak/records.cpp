/*
 * Turns the tracer's leak report, read back from the log, into records that tests can compare. A
 * dump writes log messages, text_of strips each to its payload, and parse_report groups backtrace
 * frames under the leak line before them. Clearing goes through the same report, so it only
 * reaches descriptors that the dump printed.
 */
#include "tests/fdleak/records.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <ovracamera_dbg/cam_fdleak.h>

#include "tests/support/support.h"

namespace fdtest {

std::string text_of(const std::string &message, const std::string &func, int line) {
  const std::string marker = " " + std::to_string(line) + ": " + func + ": ";
  const size_t at = message.find(marker);
  if (at == std::string::npos) return "";
  return message.substr(at + marker.size());
}

std::vector<Record> parse_report(const std::vector<std::string> &messages) {
  std::vector<Record> out;
  for (const std::string &m : messages) {
    const std::string leaked = text_of(m, "fdleak_dump_list", 98);
    if (leaked.rfind("leaked fd ", 0) == 0) {
      Record r;
      r.fd = atoi(leaked.c_str() + strlen("leaked fd "));
      r.text = leaked;
      out.push_back(r);
      continue;
    }
    const std::string frame = text_of(m, "print_backtrace", 109);
    if (frame.empty() || out.empty()) continue;
    // "#NN  pc XXXXXXXX  <symbol> (<module>) "
    int index = -1;
    unsigned pc = 0;
    int consumed = 0;
    if (sscanf(frame.c_str(), "#%d  pc %x  %n", &index, &pc, &consumed) < 2 || consumed == 0) continue;
    const std::string rest = frame.substr(static_cast<size_t>(consumed));
    const size_t paren = rest.rfind(" (");
    Record &last = out.back();
    // Frames must arrive numbered from 0 without gaps: after 0 and 1, a frame 3 is dropped. This
    // keeps symbols and modules the same length.
    if (index != static_cast<int>(last.symbols.size())) continue;
    last.symbols.push_back(paren == std::string::npos ? rest : rest.substr(0, paren));
    const size_t close = rest.rfind(')');
    // "foo(int) (libx.so)" splits at the last " (", giving module "libx.so"; without a complete
    // pair the module is empty.
    last.modules.push_back(paren == std::string::npos || close == std::string::npos || close < paren
                               ? std::string()
                               : rest.substr(paren + 2, close - paren - 2));
  }
  return out;
}

std::vector<Record> dump_records() {
  ovra::test::Logcat log;
  fdleak_dump_list();
  return parse_report(log.messages());
}

std::vector<int> fds_of(const std::vector<Record> &records) {
  std::vector<int> out;
  for (const Record &r : records) out.push_back(r.fd);
  return out;
}

void clear_records() {
  const std::vector<Record> records = dump_records();
  pthread_mutex_lock(&mct_debug_fdleak_mut);
  // A number listed twice is passed twice, once per record.
  for (const Record &r : records) delete_node(r.fd);
  pthread_mutex_unlock(&mct_debug_fdleak_mut);
}

}  // namespace fdtest
