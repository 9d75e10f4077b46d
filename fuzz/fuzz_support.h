// What the plug-in fuzz targets share: a private working directory, quiet
// standard output, and the run settings back at their initial values.
#ifndef KVO3_FUZZ_SUPPORT_H
#define KVO3_FUZZ_SUPPORT_H

#include <string>

namespace fuzzsupport {

// Makes a fresh temporary directory the working directory (once per
// process) with an "img" subdirectory, and sends standard output to
// /dev/null unless KVO3_FUZZ_VERBOSE is set. The directory is removed at
// exit.
void enter_work_dir();

// Removes everything in the working directory but "img", and empties "img".
void clean_work_dir();

// The plug-in's option settings as they are when the library is loaded.
// The fuzz targets set them back before every input, so that each input
// starts from the state a fresh process has and every flag stays
// reachable in both states; the other process-wide state persists, as it
// does over several runs in one host.
void reset_settings();

}  // namespace fuzzsupport

#endif
