// The report's text fields, named after the command-line options that fill
// them, each in the system's ANSI code page as the command line gave it.
#ifndef SNAGPOST_FEEDBACK_FEEDBACK_INFO_H_
#define SNAGPOST_FEEDBACK_FEEDBACK_INFO_H_

#include <string>

struct FeedbackInfo {
  std::string email;
  std::string qq;
  std::string phone;
  std::string content;
  std::string account;
  std::string gameid;
  std::string playerid;
  std::string heroid;
  std::string report_type;
  std::string source;
  std::string launcher_version;
  std::string game_version;
  std::string game_name;
  std::string title;
  std::string game_mode;
};

#endif  // SNAGPOST_FEEDBACK_FEEDBACK_INFO_H_
