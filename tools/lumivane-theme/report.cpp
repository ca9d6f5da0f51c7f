/*
 * Collects summary lines and findings in a Report and prints them, and holds the two functions
 * that make foreign text readable. Findings are stored as raw text; report_print passes each line
 * through printable on its way out, so callers need not escape for the terminal. quoted marks
 * where a name begins and ends, and its escapes are plain ASCII that printable leaves alone.
 */
#include "tools/lumivane-theme/report.h"

#include <glib.h>

#include <cstdio>

void report_summary(Report& report, std::string line) { report.summary.push_back(std::move(line)); }

void report_problem(Report& report, std::string_view path, std::string_view what) {
  report.findings.push_back({Severity::problem, std::string(path) + ": " + std::string(what)});
}

void report_warning(Report& report, std::string_view path, std::string_view what) {
  report.findings.push_back({Severity::warning, std::string(path) + ": " + std::string(what)});
}

bool report_has_problems(const Report& report) {
  for (const Finding& finding : report.findings) {
    if (finding.severity == Severity::problem) return true;
  }
  return false;
}

void report_print(const Report& report) {
  for (const std::string& line : report.summary) std::printf("%s\n", printable(line).c_str());
  size_t problems = 0;
  size_t warnings = 0;
  if (!report.findings.empty()) std::printf("\n");
  for (const Finding& finding : report.findings) {
    const bool problem = finding.severity == Severity::problem;
    (problem ? problems : warnings)++;
    std::printf("%s: %s\n", problem ? "problem" : "warning", printable(finding.text).c_str());
  }
  std::printf("\n");
  if (problems == 0 && warnings == 0) {
    std::printf("No problems found.\n");
    return;
  }
  // One problem and two warnings read "1 problem, 2 warnings."
  std::printf("%zu problem%s, %zu warning%s.\n", problems, problems == 1 ? "" : "s", warnings,
              warnings == 1 ? "" : "s");
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      // Doubled so that a backslash followed by n in the text differs from an escaped newline.
      case '\\': out += "\\\\"; break;
      default:
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20
        // without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "'";
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    out += hex;
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) escape(byte);
      else out += static_cast<char>(byte);
      ++p;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // -1 means an invalid sequence and -2 one cut off by the end. Only one byte is escaped before
    // decoding is tried again, so a valid character right after a stray byte survives.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      escape(byte);
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    // ASCII was handled above, so this is U+0080 to U+009F, two bytes each: U+009B comes out as
    // \xC2\x9B.
    if (c <= 0x9f) {
      for (; p < next; ++p) escape(static_cast<unsigned char>(*p));
    } else {
      out.append(p, next);
      p = next;
    }
  }
  return out;
}
