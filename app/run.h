// One report run, from the command-line text to the end of the post.
#ifndef SNAGPOST_APP_RUN_H_
#define SNAGPOST_APP_RUN_H_

#include <string>

#include "app/settings.h"

// Parses command_line, echoes the options, and runs pack, upload (only
// after a successful pack) and post, in that order, through the Reporter.
// Nothing stops a run: every stage prints its own outcome.
void run_report(const std::string& command_line, const Settings& settings);

#endif  // SNAGPOST_APP_RUN_H_
