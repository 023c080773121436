#include "inbox/model/report.h"

namespace inbox {

const char* const kMembers[16] = {"email",   "qq",      "phone",  "gameid",          "playerid",    "playername",
                                  "heroid",  "type",    "content", "source",         "logurl",      "launcherversion",
                                  "gameversion", "gamename", "title", "gamemode"};

const char* const kStates[3] = {"new", "in progress", "done"};

}  // namespace inbox
