/*
 * Turns an outbox entry's state record into JSON text and back through a Boost property tree.
 * Writing picks a plain or a hexadecimal form for each free text, and reading accepts either, so
 * bytes that are not UTF-8 survive the round trip. Reading is the strict side: a missing field, a
 * wrong type or a broken rule makes the whole text refused. A field added to one direction has to
 * be added to the other.
 */
#include "outbox/record.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "common/utf8.h"
#include "packaging/base_name.h"

namespace pt = boost::property_tree;

namespace outbox {
namespace {

constexpr int kVersion = 1;

// JSON holds UTF-8 only. The run's own texts are in the system's narrow
// encoding, which on a POSIX system with a legacy locale is not UTF-8:
// such a text is kept as hexadecimal bytes under "<name>_hex".
void put_text(pt::ptree& tree, const std::string& name, const std::string& text) {
  if (utf8::validate(text) == text) {
    tree.put(name, text);
    return;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type matters: a negative char would index before kDigits. Byte 0xE9 gives 14 and
  // 9, so "e9".
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  tree.put(name + "_hex", hex);
}

// The plain form wins when both are there. False means that neither form is there or that the
// hexadecimal one is malformed; text may then be partly filled.
bool get_text(const pt::ptree& tree, const std::string& name, std::string& text) {
  if (auto plain = tree.get_optional<std::string>(name)) {
    text = *plain;
    return true;
  }
  auto hex = tree.get_optional<std::string>(name + "_hex");
  if (!hex || hex->size() % 2 != 0) return false;
  text.clear();
  for (std::size_t i = 0; i < hex->size(); i += 2) {
    const std::string pair = hex->substr(i, 2);
    // Checked first because std::stoi would take a sign or a leading space, and would stop quietly
    // at a bad second character.
    if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    text += static_cast<char>(std::stoi(pair, nullptr, 16));
  }
  return true;
}

bool is_key(const std::string& key) {
  return key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool is_archive_name(const std::string& name) {
  const std::string zip = ".zip";
  // The length test comes first, as the subtraction below would wrap for a shorter name; it also
  // refuses a bare ".zip".
  return name.size() > zip.size() && name.size() <= 255 &&
         name.compare(name.size() - zip.size(), zip.size(), zip) == 0 && packaging::sanitize_name_part(name) == name;
}

std::string to_json(const Record& record) {
  pt::ptree tree;
  tree.put("version", kVersion);
  tree.put("state", record.state == Record::State::Upload ? "upload" : "post");
  tree.put("key", record.key);
  tree.put("created", record.created);
  tree.put("tries", record.tries);
  tree.put("next_try", record.next_try);
  put_text(tree, "api", record.api);
  put_text(tree, "ftp", record.ftp);
  // The dotted paths make a child object "archive", whose presence alone tells from_json that the
  // entry has one.
  if (!record.archive.empty()) {
    put_text(tree, "archive.name", record.archive);
    tree.put("archive.size", record.archive_size);
    tree.put("archive.crc32", record.archive_crc32);
    tree.put("archive.delivered", record.archive_delivered);
  }
  put_text(tree, "document", record.document);
  if (!record.archive.empty()) put_text(tree, "document_with_log", record.document_with_log);
  tree.put("posted", record.posted);
  std::ostringstream out;
  pt::write_json(out, tree, true);
  return out.str();
}

bool from_json(const std::string& text, Record& record) {
  pt::ptree tree;
  try {
    std::istringstream in(text);
    pt::read_json(in, tree);
    // A get without a default throws when the field is missing or does not convert; the handler
    // below turns that into false.
    if (tree.get<int>("version") != kVersion) return false;
    const std::string state = tree.get<std::string>("state");
    if (state != "upload" && state != "post") return false;
    // Clears what the caller's record held, so that without an "archive" object its archive fields
    // stay at their defaults.
    record = Record();
    record.state = state == "upload" ? Record::State::Upload : Record::State::Post;
    record.key = tree.get<std::string>("key");
    record.created = tree.get<long long>("created");
    record.tries = tree.get<long>("tries");
    record.next_try = tree.get<long long>("next_try");
    if (!get_text(tree, "api", record.api) || !get_text(tree, "ftp", record.ftp) ||
        !get_text(tree, "document", record.document)) {
      return false;
    }
    record.posted = tree.get<bool>("posted");
    if (tree.get_child_optional("archive")) {
      if (!get_text(tree, "archive.name", record.archive) ||
          !get_text(tree, "document_with_log", record.document_with_log)) {
        return false;
      }
      record.archive_size = tree.get<std::uint64_t>("archive.size");
      record.archive_crc32 = tree.get<std::uint32_t>("archive.crc32");
      record.archive_delivered = tree.get<bool>("archive.delivered");
      if (!is_archive_name(record.archive)) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  // An upload needs an archive; a key names the report at the service.
  if (record.state == Record::State::Upload && (record.archive.empty() || record.archive_delivered)) return false;
  return is_key(record.key) && record.tries >= 0;
}

}  // namespace outbox
