/*
 * Scans one line of text, a character at a time, into a table of named options, and builds such a
 * line from an argument list. parse cuts names and values out of its stored copy of the line and
 * passes them to set_option. Storing and looking up both go through lower_ascii, so the two must
 * keep folding names alike. Options add up over several parse calls, the later of two equal names
 * winning.
 */
#include "app/command_line_args.h"

#include <cstddef>

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

enum class State { Between, OptionStart, Name, ValueStart, Value };

bool ends_word(char c) { return c == ' ' || c == '\0'; }

}  // namespace

bool CommandLineArgs::parse(const std::string& line) {
  if (line.empty()) return false;
  command_line_ = line;
  // c_str() gives the terminating NUL at position L, which ends the last word.
  const char* text = command_line_.c_str();
  const std::size_t length = command_line_.size();

  State state = State::Between;
  bool in_quotes = false;
  std::size_t name_start = 0;
  std::size_t value_start = 0;
  std::string name;
  auto cut = [&](std::size_t from, std::size_t to) { return command_line_.substr(from, to - from); };

  for (std::size_t pos = 0; pos <= length; ++pos) {
    const char c = text[pos];
    switch (state) {
      case State::Between:
        // Quoted text outside an option is skipped to its closing quote, so a '-' inside it starts
        // nothing.
        if (in_quotes) {
          if (c == '"') in_quotes = false;
        } else if (c == '-' || c == '/') {
          state = State::OptionStart;
        } else if (c == '"') {
          in_quotes = true;
        }
        break;
      case State::OptionStart:
        // Whatever follows an introducer is the name's first byte, even a
        // space or an equals sign; only the end of the line stores nothing.
        name_start = pos;
        state = State::Name;
        break;
      case State::Name:
        if (ends_word(c)) {
          set_flag(cut(name_start, pos));
          state = State::Between;
        } else if (c == '=') {
          name = cut(name_start, pos);
          state = State::ValueStart;
        }
        break;
      case State::ValueStart:
        if (c == '"') {
          value_start = pos + 1;
          in_quotes = true;
          state = State::Value;
        } else if (ends_word(c)) {
          set_option(name, std::string());
          state = State::Between;
        } else {
          value_start = pos;
          state = State::Value;
        }
        break;
      case State::Value:
        // A quoted value keeps its spaces and ends at the next quote, or at the end of the line
        // when none follows. In -t="a b" value_start is 4 and the closing quote is at 7, so cut(4,
        // 7) gives a b.
        if (in_quotes ? (c == '"' || c == '\0') : ends_word(c)) {
          set_option(name, cut(value_start, pos));
          in_quotes = false;
          state = State::Between;
        }
        break;
    }
  }
  return true;
}

bool CommandLineArgs::has_option(const std::string& name) const {
  return options_.count(lower_ascii(name)) != 0;
}

std::string CommandLineArgs::get_option(const std::string& name) const {
  auto it = options_.find(lower_ascii(name));
  return it == options_.end() ? std::string() : it->second;
}

bool CommandLineArgs::set_option(const std::string& name, const std::string& value) {
  options_[lower_ascii(name)] = value;
  return true;
}

bool CommandLineArgs::set_flag(const std::string& name) { return set_option(name, "1"); }

std::string join_arguments(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) line += ' ';
    if (arg.find(' ') == std::string::npos) {
      line += arg;
      continue;
    }
    const std::size_t eq = arg.find('=');
    // The value alone is quoted only when at least one character stands between the introducer and
    // the '=', and the first space comes after it: -t=a b has eq 2 and its space at 4. In -a b=c
    // the space comes first, so the whole argument is quoted.
    const bool option_with_value = (arg[0] == '-' || arg[0] == '/') && eq != std::string::npos && eq > 1 &&
                                   arg.find(' ') > eq;
    if (option_with_value) {
      line += arg.substr(0, eq + 1) + '"' + arg.substr(eq + 1) + '"';
    } else {
      line += '"' + arg + '"';
    }
  }
  return line;
}
