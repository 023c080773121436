/*
 * Writes reports as CSV lines ended by CRLF. csv_header and csv_row both walk kMembers and both
 * add a cell after type, so a column changed in one must be changed in the other.
 */
#include "inbox/desk/pages.h"

#include <cstring>

#include "common/utf8.h"

namespace inbox {

std::string csv_cell(const std::string& value) {
  std::string text = utf8::validate(value);
  // A cell that starts like a formula is run by spreadsheets: make it text.
  if (!text.empty() && text[0] != '\0' && std::strchr("=+-@\t\r", text[0]) != nullptr) text.insert(0, 1, '\'');
  // The apostrophe is already in place here, so =1,2 leaves as "'=1,2". Quotes inside a quoted
  // cell are doubled: a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_header() {
  std::string line = "id,received,sender";
  for (const char* m : kMembers) line += std::string(",") + m + (std::strcmp(m, "type") == 0 ? ",type_name" : "");
  return line + ",state,note,changed_by,changed_at,group,group_state,failure_line\r\n";
}

std::string csv_row(const StoredReport& r, const View& view, const GroupRow* group) {
  std::string line = std::to_string(r.id) + "," + csv_cell(r.received) + "," + csv_cell(r.sender);
  for (const char* m : kMembers) {
    line += "," + csv_cell(r.fields.at(m));
    if (std::strcmp(m, "type") == 0) line += "," + csv_cell(type_name(r.fields.at(m), view));
  }
  for (const std::string* v : {&r.state, &r.note, &r.changed_by, &r.changed_at}) line += "," + csv_cell(*v);
  // Three empty cells stand for group, group_state and failure_line, so the row stays as wide as
  // the header.
  if (group == nullptr) return line + ",,,\r\n";
  return line + "," + std::to_string(group->id) + "," + csv_cell(group->state) + "," + csv_cell(group->logline) + "\r\n";
}

}  // namespace inbox
