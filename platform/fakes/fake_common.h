// Pieces shared by the fakes of the platform's peers: the record file that
// tests read, argument parsing, and a GLib main loop that SIGTERM ends.
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <string_view>

// Appends `line` and a line feed to the record file and flushes it at once,
// so a test polling the file sees every call as soon as it is handled.
void record_line(std::string_view line);

// Sets the record file; true when it can be opened for appending.
bool record_open(const std::string& path);

// "--name value" pairs after argv[0]; false (with a message on stderr) on a
// stray argument or a name without a value.
bool parse_options(int argc, char** argv, std::map<std::string, std::string>* options);

// A main loop on the default context that SIGTERM and SIGINT quit.
GMainLoop* main_loop_quit_on_term();
