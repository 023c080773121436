#include "inbox/desk/log_view.h"

#include <minizip/unzip.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/iconv_utf8.h"
#include "common/utf8.h"
#include "inbox/text/words.h"

namespace inbox {

const char* const kLogCharsets[6] = {"WINDOWS-1252", "GBK", "SHIFT_JIS", "EUC-KR", "WINDOWS-1251", "BIG5"};

namespace {

// Opens the archive at entry index and the entry's data; nullptr when
// either cannot be had.
unzFile open_entry(const std::string& archive, uint64_t index, unz_file_info64& info, std::string& name) {
  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return nullptr;
  unz_global_info64 global{};
  int rc = unzGetGlobalInfo64(zip, &global);
  if (rc == UNZ_OK && index >= global.number_entry) rc = UNZ_END_OF_LIST_OF_FILE;
  if (rc == UNZ_OK) rc = unzGoToFirstFile(zip);
  for (uint64_t i = 0; rc == UNZ_OK && i < index; ++i) rc = unzGoToNextFile(zip);
  if (rc == UNZ_OK) rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc == UNZ_OK) {
    name.assign(info.size_filename, '\0');
    rc = unzGetCurrentFileInfo64(zip, &info, &name[0], static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
  }
  if (rc == UNZ_OK) rc = unzOpenCurrentFile(zip);
  if (rc != UNZ_OK) {
    unzClose(zip);
    return nullptr;
  }
  return zip;
}

std::string unzip_error(int rc) {
  switch (rc) {
    case UNZ_CRCERROR: return "its checksum does not match its data";
    case Z_DATA_ERROR: return "its compressed data is invalid";
    case UNZ_ERRNO: return "the archive could not be read";
    default: return "minizip error " + std::to_string(rc);
  }
}

}  // namespace

EntryStream::EntryStream(const std::string& archive, uint64_t index) {
  unz_file_info64 info{};
  zip_ = open_entry(archive, index, info, name_);
  ok_ = zip_ != nullptr;
  size_ = info.uncompressed_size;
}

EntryStream::~EntryStream() {
  if (zip_ != nullptr) {
    unzCloseCurrentFile(zip_);
    unzClose(zip_);
  }
}

bool EntryStream::next(std::string& out) {
  if (!ok_) return false;
  char piece[65536];
  const int got = unzReadCurrentFile(zip_, piece, sizeof piece);
  if (got > 0) {
    out.append(piece, static_cast<std::size_t>(got));
    return true;
  }
  // A damaged entry is not passed off as whole: the stream stops short,
  // also when only the checksum at its end tells of the damage.
  if (got < 0) throw std::runtime_error("the entry " + name_ + " is damaged: " + unzip_error(got));
  const int closed = unzCloseCurrentFile(zip_);
  unzClose(zip_);
  zip_ = nullptr;
  ok_ = false;
  if (closed != UNZ_OK) throw std::runtime_error("the entry " + name_ + " is damaged: " + unzip_error(closed));
  return false;
}

bool looks_binary(const std::string& head) {
  const std::size_t n = std::min<std::size_t>(head.size(), 4096);
  std::size_t controls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(head[i]);
    if (c == 0) return true;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) ++controls;
  }
  return controls * 10 > n;
}

// The length of bytes without an incomplete UTF-8 sequence at its end.
std::size_t without_cut_character(const std::string& bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

std::string decode_text(const std::string& bytes, const std::string& charset, bool cut) {
  // Text cut at a cap may end inside a character: that alone is no reason
  // to take it for another code page, and the half character goes.
  const std::string body = cut ? bytes.substr(0, without_cut_character(bytes)) : bytes;
  const std::string valid = utf8::validate(body);
  if (valid == body) return valid;
  const bool known = std::any_of(std::begin(kLogCharsets), std::end(kLogCharsets),
                                 [&](const char* c) { return boost::algorithm::iequals(c, charset); });
  const auto converted = iconv_to_utf8(bytes, known ? charset.c_str() : kLogCharsets[0]);
  return converted ? utf8::validate(*converted) : valid;
}

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

Level word_level(const std::string& lower) {
  if (lower == "fatal" || lower == "critical") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  return Level::None;
}

Level letter_level(char c) {
  switch (c) {
    case 'F': return Level::Fatal;
    case 'E': return Level::Error;
    case 'W': return Level::Warn;
    default: return Level::None;
  }
}

}  // namespace

Level level_of(const std::string& line) {
  Level found = Level::None;
  for (std::size_t i = 0; i < line.size();) {
    if (!word_char(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && word_char(line[end])) ++end;
    const std::string word = line.substr(i, end - i);
    const char before = i > 0 ? line[i - 1] : ' ';
    const char after = end < line.size() ? line[end] : ' ';
    const bool bracketed = (before == '[' && after == ']') || (before == '<' && after == '>') ||
                           (before == '(' && after == ')') || (before == '|' && after == '|');
    Level level = Level::None;
    if (word.size() == 1) {
      // "[E]", and logcat's "E/Tag": the letter stands alone at a field's start.
      const bool slash = after == '/' && (i == 0 || before == ' ' || before == '\t') && end + 1 < line.size() &&
                         std::isalpha(static_cast<unsigned char>(line[end + 1]));
      if (bracketed || slash) level = letter_level(word[0]);
    } else if (word.size() <= 8) {
      const std::string lower = boost::algorithm::to_lower_copy(word);
      const Level named = word_level(lower);
      const bool capitals = word == boost::algorithm::to_upper_copy(word);
      if (named != Level::None && (capitals || bracketed || after == ':')) level = named;
    }
    if (level > found) found = level;
    if (found == Level::Fatal) break;
    i = end;
  }
  return found;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    default: return "";
  }
}

std::string without_escapes(const std::string& line) {
  if (line.find('\x1b') == std::string::npos) return line;
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\x1b') {
      out += line[i++];
      continue;
    }
    ++i;
    if (i < line.size() && line[i] == '[') {  // CSI: parameters, then one final byte
      ++i;
      while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 && static_cast<unsigned char>(line[i]) <= 0x3F) ++i;
      while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 && static_cast<unsigned char>(line[i]) <= 0x2F) ++i;
      if (i < line.size()) ++i;
    } else if (i < line.size() && line[i] == ']') {  // OSC: up to BEL or ESC backslash
      const std::size_t bel = line.find('\a', i);
      const std::size_t st = line.find("\x1b\\", i);
      const std::size_t end = std::min(bel, st);
      i = end == std::string::npos ? line.size() : end + (end == bel ? 1 : 2);
    } else if (i < line.size()) {
      ++i;  // a two-byte escape
    }
  }
  return out;
}

namespace {

bool decodes_cleanly(const std::string& bytes, const char* charset) {
  const auto converted = iconv_to_utf8(bytes, charset);
  return converted && converted->find(utf8::kReplacement) == std::string::npos;
}

}  // namespace

std::string suggested_charset(const std::string& head, const std::string& configured) {
  const std::string sample = head.substr(0, without_cut_character(head.substr(0, 64 * 1024)));
  if (utf8::validate(sample) == sample) return configured;
  // Cut where a line ends, so no character is cut in two.
  const std::size_t line_end = sample.rfind('\n');
  const std::string whole = line_end == std::string::npos ? sample : sample.substr(0, line_end + 1);
  std::vector<std::string> order{"GBK", "SHIFT_JIS"};
  if (boost::algorithm::iequals(configured, "SHIFT_JIS")) std::swap(order[0], order[1]);
  if (std::find_if(order.begin(), order.end(), [&](const std::string& c) { return boost::algorithm::iequals(c, configured); }) !=
          order.end() && decodes_cleanly(whole, configured.c_str())) {
    return configured;
  }
  for (const std::string& c : order) {
    if (decodes_cleanly(whole, c.c_str())) return c;
  }
  return configured;
}

std::optional<LogScan> scan_entry(const std::string& archive, uint64_t index, const ScanRequest& request) {
  EntryStream entry(archive, index);
  if (!entry.ok()) return std::nullopt;
  LogScan scan;
  scan.name = entry.name();
  scan.size = entry.size();
  const std::string needle = ascii_lower(request.find);
  std::deque<LogLine> ring;  // the end of the entry, for the default view
  std::size_t ring_bytes = 0, page_bytes = 0;
  bool page_full = false;
  auto take = [&](const std::string& raw, bool cut) {
    LogLine line;
    line.number = ++scan.lines;
    line.cut = cut;
    line.text = without_escapes(decode_text(raw, scan.charset, cut));
    line.level = level_of(line.text);
    if (line.level >= Level::Error) {
      ++scan.marked_count;
      if (scan.marked.size() < request.max_marked) scan.marked.push_back(line.number);
    }
    if (!needle.empty() && ascii_lower(line.text).find(needle) != std::string::npos) {
      line.hit = true;
      ++scan.found;
      if (scan.first_found == 0) scan.first_found = line.number;
    }
    if (line.level < request.at_least) return;
    if (request.from > 0) {
      if (line.number < request.from || page_full) return;
      page_bytes += line.text.size();
      scan.page.push_back(std::move(line));
      page_full = scan.page.size() >= request.page_lines || page_bytes >= request.page_bytes;
    } else {
      ring_bytes += line.text.size();
      ring.push_back(std::move(line));
      while (ring.size() > request.page_lines || (ring_bytes > request.page_bytes && ring.size() > 1)) {
        ring_bytes -= ring.front().text.size();
        ring.pop_front();
        scan.end_view = true;
      }
    }
  };
  std::string pending;
  bool first = true, skipping = false;
  try {
    for (bool more = true; more;) {
      std::string piece;
      more = entry.next(piece);
      if (first && (!piece.empty() || !more)) {
        first = false;
        scan.head = piece.substr(0, 4096);
        scan.charset = request.charset.empty() ? suggested_charset(piece, request.configured) : request.charset;
        if (looks_binary(scan.head)) {
          scan.binary = true;
          return scan;
        }
      }
      pending += piece;
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) break;
        std::size_t length = end - start;
        if (length > 0 && pending[start + length - 1] == '\r') --length;
        if (skipping) {
          skipping = false;
        } else {
          take(pending.substr(start, std::min(length, request.line_bytes)), length > request.line_bytes);
        }
        start = end + 1;
      }
      pending.erase(0, start);
      // A line with no end in sight: its start is the line, the rest is
      // skipped up to its end, so memory stays at the cap.
      if (skipping) {
        pending.clear();
      } else if (pending.size() > request.line_bytes) {
        take(pending.substr(0, request.line_bytes), true);
        pending.clear();
        skipping = true;
      }
    }
  } catch (const std::runtime_error& e) {
    scan.damaged = true;
    scan.damage = e.what();
  }
  if (!pending.empty() && !skipping) take(pending, false);
  if (scan.lines == 0) take("", false);
  if (request.from == 0) scan.page.assign(std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end()));
  return scan;
}

std::string hex_view(const std::string& bytes) {
  std::string out;
  char cell[32];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::snprintf(cell, sizeof cell, "%08zx  ", at);
    out += cell;
    std::string printable;
    for (std::size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::snprintf(cell, sizeof cell, "%02x ", c);
        out += cell;
        printable += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
    }
    out += " " + printable + "\n";
  }
  return out;
}

}  // namespace inbox
