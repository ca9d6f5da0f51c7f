// What lumivane-theme check found: summary lines for a sound installation
// and findings, each a path with what is wrong and what the splash does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class Severity {
  problem,  // the boot shows something other than intended: exit status 1
  warning,  // worth knowing, the boot shows what was intended: exit status unchanged
};

struct Finding {
  Severity severity;
  std::string text;  // "<path>: <what is wrong>; <what the splash does>"
};

struct Report {
  std::vector<std::string> summary;
  std::vector<Finding> findings;
};

void report_summary(Report& report, std::string line);
void report_problem(Report& report, std::string_view path, std::string_view what);
void report_warning(Report& report, std::string_view path, std::string_view what);
bool report_has_problems(const Report& report);

// The summary, then one line per finding, then a count.
void report_print(const Report& report);

// `text` in single quotes, with blanks at its ends kept visible and control
// characters written as \r, \n, \t, \0 or \xNN.
std::string quoted(std::string_view text);
