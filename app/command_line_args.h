// The option table of one command line: "-name=value", "/name=value",
// "-name=\"value with spaces\"" and bare "-name" (value "1"). Names are
// matched without regard to ASCII case; values are kept exactly as typed.
// No input is ever rejected: a malformed line only yields odd names.
#ifndef SNAGPOST_APP_COMMAND_LINE_ARGS_H_
#define SNAGPOST_APP_COMMAND_LINE_ARGS_H_

#include <map>
#include <string>
#include <vector>

class CommandLineArgs {
 public:
  // Scans line and adds every option found to those already held. False,
  // with nothing changed, only for an empty line.
  bool parse(const std::string& line);

  // True when name (in any case) was given, whatever its value.
  bool has_option(const std::string& name) const;

  // The value given for name, or the empty string when it was not given.
  std::string get_option(const std::string& name) const;

  // Store value, or "1", under the lower-cased name, replacing an earlier one.
  bool set_option(const std::string& name, const std::string& value);
  bool set_flag(const std::string& name);

  const std::map<std::string, std::string>& options() const { return options_; }

 private:
  std::string command_line_;
  std::map<std::string, std::string> options_;
};

// Rebuilds the one line of text that a Windows program receives from an
// argument list, quoting so that each argument keeps its meaning:
// -name=value with space becomes -name="value with space"; any other
// argument holding a space is quoted whole. A value holding both a space
// and a double quote cannot be written in this syntax.
std::string join_arguments(const std::vector<std::string>& args);

#endif  // SNAGPOST_APP_COMMAND_LINE_ARGS_H_
