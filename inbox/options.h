// The service's command line and config file: the same names in both
// ("--port=8080" on the line, "port = 8080" in the file), the line winning.
// The staff tokens are never among them: they come from the environment
// (SNAGPOST_INBOX_TOKEN), where other users of the machine cannot read them.
#ifndef SNAGPOST_INBOX_OPTIONS_H_
#define SNAGPOST_INBOX_OPTIONS_H_

#include <string>

#include "inbox/config.h"

namespace inbox {

enum class Parsed { Run, Help, Error };

// Fills config from argv and the file --config names; Help puts the usage
// in message, Error the reason.
Parsed parse_options(int argc, const char* const* argv, Config& config, std::string& message);

// The alerts' webhooks, from the environment's two lists (either may be
// missing): false with the reason when an entry is no http(s) address.
bool webhooks_from(const char* json, const char* chat, Config& config, std::string& message);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_OPTIONS_H_
