/*
 * Builds the crash dump part of a page as one HTML string: the entry's name and size, the damage
 * met while reading, then tables of the exception, the crashing thread's frames and the modules.
 * It formats what the DumpView already holds and reads nothing itself. Text from the dump goes
 * through html_escape on its way in, while numbers go through hex, stamp or std::to_string. A file
 * that is no minidump ends after its damage list.
 */
#include <cstdio>

#include "inbox/desk/pages.h"

namespace inbox {
namespace {

// The longest result is "0x", 16 digits and the closing null, 19 bytes, so 24 is enough. The cast
// makes the argument match %llx where uint64_t is another type.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Padded to eight digits with no prefix: 0x5f gives "0000005f".
std::string stamp(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// "Game.exe+0x1050", or the bare address outside every module.
std::string place(const CrashFrame& f) {
  // The module's name is escaped here, so callers add the result to the page as it is.
  return f.module.empty() ? hex(f.offset) : html_escape(f.module) + "+" + hex(f.offset);
}

// A damaged dump's lines, at most this many shown.
constexpr std::size_t kShownDamage = 20;

}  // namespace

std::string dump_section(const DumpView& view, const std::string& charset) {
  const ArchiveDump& read = view.read;
  const Minidump& d = read.dump;
  std::string h = "<h2>Crash dump</h2><p id=\"dump-entry\">" + html_escape(decode_text(read.entry, charset)) + ", " +
                  std::to_string(read.size) + " bytes.</p>";
  if (!d.damage.empty()) {
    h += "<div class=\"note\" id=\"dump-damaged\"><p>" +
         std::string(d.is_minidump ? "This dump is damaged; what could be read is shown:"
                                   : "This dump cannot be read:") +
         "</p><ul>";
    for (std::size_t i = 0; i < d.damage.size() && i < kShownDamage; ++i)
      h += "<li>" + html_escape(d.damage[i]) + "</li>";
    // With 25 damage lines the loop shows 20 and this adds "and 5 more"; with exactly 20 it adds
    // nothing.
    if (d.damage.size() > kShownDamage) h += "<li>and " + std::to_string(d.damage.size() - kShownDamage) + " more</li>";
    h += "</ul></div>";
  }
  // Comes after the damage list, so what was recorded about an unreadable file is still shown.
  if (!d.is_minidump) return h;
  h += "<table id=\"dump-summary\">";
  if (d.has_exception) {
    h += "<tr><th>exception</th><td id=\"dump-code\">" + stamp(d.code).insert(0, "0x") +
         (d.code_name.empty() ? std::string() : " " + html_escape(d.code_name)) + "</td></tr>";
    // An exception can come without frames, and front() on an empty vector is undefined; the null
    // pointer then makes the row show the exception's bare address.
    const CrashFrame* top = d.frames.empty() ? nullptr : &d.frames.front();
    h += "<tr><th>at</th><td id=\"dump-site\">" + (top ? place(*top) : hex(d.address)) + "</td></tr>";
    if (!d.access.empty()) h += "<tr><th>access</th><td id=\"dump-access\">" + html_escape(d.access) + "</td></tr>";
    h += "<tr><th>thread</th><td>" + std::to_string(d.thread_id) + "</td></tr>";
  } else {
    h += "<tr><th>exception</th><td id=\"dump-code\">none recorded</td></tr>";
  }
  if (!d.os.empty())
    h += "<tr><th>system</th><td id=\"dump-system\">" + html_escape(d.os + ", " + d.cpu) + ", " +
         std::to_string(d.processors) + " processors</td></tr>";
  h += "</table>";
  if (!d.frames.empty()) {
    h += "<h3>The crashing thread's frames</h3><p class=\"note\">The first is where the exception happened; the "
         "others are addresses inside modules found on its stack (" +
         std::to_string(d.stack_scanned) +
         " bytes scanned), not an unwound stack.</p>"
         "<table id=\"dump-frames\"><tr><th>#</th><th>Where</th><th>Function</th><th>How</th></tr>";
    for (std::size_t i = 0; i < d.frames.size(); ++i) {
      const CrashFrame& f = d.frames[i];
      h += std::string("<tr class=\"frame") + (f.own ? " own" : "") + "\"><td>" + std::to_string(i) +
           "</td><td class=\"where\">" + place(f) + "</td><td class=\"function\">" +
           (f.function.empty() ? std::string() : html_escape(f.function) + "+" + hex(f.function_offset)) +
           "</td><td class=\"how\">" + (f.scanned ? "scanned" : "exception") + "</td></tr>";
    }
    h += "</table>";
    if (!view.maps.empty()) {
      std::string names;
      for (const std::string& m : view.maps) names += (names.empty() ? "" : ", ") + html_escape(m);
      h += "<p id=\"dump-maps\">Functions named by the linker maps of " + names + ".</p>";
    }
  }
  h += "<h3>Modules</h3><table id=\"dump-modules\"><tr><th>Module</th><th>Base</th><th>Size</th><th>Version</th>"
       "<th>Time stamp</th><th>Debug id</th></tr>";
  for (const DumpModule& m : d.modules) {
    h += std::string("<tr") + (m.own ? " class=\"own\"" : "") + "><td>" + html_escape(m.name) + "</td><td>" +
         hex(m.base) + "</td><td>" + std::to_string(m.size) + "</td><td>" + html_escape(m.version) + "</td><td>" +
         stamp(m.time_stamp) + "</td><td>" + html_escape(m.debug_id) +
         (m.pdb.empty() ? std::string() : " " + html_escape(m.pdb)) + "</td></tr>";
  }
  h += "</table>";
  // The total can exceed the modules listed; the test keeps the subtraction from giving zero or
  // wrapping below it.
  if (d.modules_total > d.modules.size()) {
    h += "<p>and " + std::to_string(d.modules_total - d.modules.size()) + " more modules</p>";
  }
  return h;
}

}  // namespace inbox
