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

// The summary, then one line per finding, then a count; each line
// printable (below), since paths and names come from the installation.
void report_print(const Report& report);

// `text` in single quotes, with blanks at its ends kept visible and control
// characters written as \r, \n, \t, \0 or \xNN.
std::string quoted(std::string_view text);

// `text` as a terminal shows it as text: UTF-8 kept; control characters
// (C0, DEL, C1), which a terminal would take as commands (a title change, a
// clipboard write), and bytes that are not UTF-8 written as \xNN. Text
// already printable comes back unchanged.
std::string printable(std::string_view text);
