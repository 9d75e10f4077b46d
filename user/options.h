// The plug-in's option words and their help text.
#ifndef KVO3_OPTIONS_H
#define KVO3_OPTIONS_H

namespace kvo3 {

void print_help();

// Sets the run settings from argv[1 .. argc-1]. A "-fti" followed by a word
// holding a "-" ends the process with status 1.
void parse_options(int argc, char** argv);

}  // namespace kvo3

#endif
