// Reading the descriptor tracer's list from a test host: a report is
// requested and its log lines parsed back into records.
#pragma once

#include <string>
#include <vector>

namespace fdtest {

// One record as a report prints it: the descriptor and the symbol of each
// stored frame, innermost first ("(null)" where dladdr names none).
struct Record {
  int fd = -1;
  std::string text;                  // the "leaked fd" line
  std::vector<std::string> symbols;
  std::vector<std::string> modules;  // the module of each frame
};

// Parses the report lines among messages (other lines are skipped).
std::vector<Record> parse_report(const std::vector<std::string> &messages);

// Runs fdleak_dump_list and returns the records it printed, newest first.
// Sets the tracer's count to 0, as every report does.
std::vector<Record> dump_records();

// The descriptor numbers of records, in order.
std::vector<int> fds_of(const std::vector<Record> &records);

// Empties the list: reports it, then removes every record with delete_node
// under the list lock. Leaves the count at 0.
void clear_records();

// The part of a log message after "<func>: ", or "" when func is not the
// message's function. Messages look like "<tags> <line>: <func>: <text>".
std::string text_of(const std::string &message, const std::string &func, int line);

}  // namespace fdtest
