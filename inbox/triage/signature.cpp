#include "inbox/triage/signature.h"

#include <algorithm>
#include <cstdio>

#include "inbox/text/words.h"

namespace inbox {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// One folded word: a hex word whole as "#", else each digit run as "#".
std::string fold_word(const std::string& word) {
  std::size_t start = word.size() > 2 && word[0] == '0' && word[1] == 'x' ? 2 : 0;
  bool hex = true, digit = start == 2;
  for (std::size_t i = start; i < word.size(); ++i) {
    hex = hex && is_hex(word[i]);
    digit = digit || is_digit(word[i]);
  }
  if (hex && digit) return "#";
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (!is_digit(word[i])) out += word[i];
    else if (out.empty() || out.back() != '#') out += '#';
  }
  return out;
}

}  // namespace

std::string fold(const std::string& text) {
  std::string out;
  for (const std::string& word : folded_words(text)) {
    const std::string folded = fold_word(word);
    // A run of numbers ("12:03:44.120", "v1.2.3") is one placeholder.
    if (folded == "#" && !out.empty() && out.back() == '#') continue;
    if (!out.empty()) out += ' ';
    out += folded;
  }
  return out;
}

std::string signature(const std::string& game, const std::string& title, const std::string& failure_line) {
  // Unit separators keep the parts apart: a fold never holds one.
  std::string s = fold(game) + "\x1f" + fold(title);
  if (!failure_line.empty()) s += "\x1f" + fold(failure_line);
  return s;
}


namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return s;
}

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// Modules of Windows and of graphics drivers that games crash inside; by
// the start of the name, as drivers carry their bitness in it.
constexpr const char* kForeign[] = {
    "ntdll.", "kernel32.", "kernelbase.", "ucrtbase.", "msvcrt.", "msvcp1", "vcruntime1", "user32.", "gdi32.",
    "win32u.", "combase.", "ole32.", "oleaut32.", "rpcrt4.", "ws2_32.", "d3d9.", "d3d11.", "d3d12.", "d3d12core.",
    "dxgi.", "dxcore.", "opengl32.", "vulkan-1.", "xinput", "dinput8.", "xaudio2", "dsound.", "winmm.",
    "nvwgf2um", "nvd3dum", "nvoglv", "nvgpucomp", "nvldumd", "nvcuda", "atiumd", "atio6", "atioglxx", "aticfx",
    "amdvlk", "amdxc", "amdxx", "igd10", "igd12", "igdumd", "igxelpicd", "ig9icd", "ig7icd", "ig75icd",
};

}  // namespace

bool is_foreign_module(const std::string& module) {
  const std::string name = lower(module);
  for (const char* prefix : kForeign) {
    if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
  }
  return false;
}

std::string crash_key(const CrashSite& site) {
  std::string key = hex(site.code) + "\x1f" + lower(site.module);
  if (!site.module.empty() && is_foreign_module(site.module)) {
    for (const CrashFrame& f : site.frames) {
      if (!f.module.empty() && !is_foreign_module(f.module)) return key + "\x1f" + lower(f.module) + "+" + hex(f.offset);
    }
  }
  return key + "+" + hex(site.offset);
}

std::string site_text(const CrashSite& site) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", site.code);
  std::string out = site.code_name.empty() ? code : site.code_name + " (" + code + ")";
  out += " in " + (site.module.empty() ? std::string("?") : site.module) + "+0x" + hex(site.offset);
  // A fault in a driver is told by where the game called it from, as its key is.
  if (!site.module.empty() && is_foreign_module(site.module)) {
    for (const CrashFrame& f : site.frames) {
      if (!f.module.empty() && !is_foreign_module(f.module)) return out + ", from " + f.module + "+0x" + hex(f.offset);
    }
  }
  return out;
}

Failure failure_of(const FailureRead& read) {
  return Failure{read.site, read.site_line, read.capture, read.capture_line, read.fatal, read.error};
}

Signature signature_of(const std::string& game, const std::string& type, const std::string& title,
                       const Failure& failure) {
  // A record separator first: no fold and no signature of the first
  // version holds one, so the kinds never meet.
  const std::string within = "\x1e" + fold(game) + "\x1f";
  if (failure.site) {
    return {"crash", within + "crash\x1f" + crash_key(*failure.site),
            failure.site_line.empty() ? site_text(*failure.site) : failure.site_line};
  }
  if (!failure.capture.empty()) return {"rule", within + "rule\x1f" + fold(failure.capture), failure.capture_line};
  // A FATAL and an ERROR line of the same words stay apart: the level is a word of the fold.
  if (!failure.fatal.empty()) return {"fatal", within + "line\x1f" + fold(failure.fatal), failure.fatal};
  if (!failure.error.empty()) return {"error", within + "line\x1f" + fold(failure.error), failure.error};
  std::string text = signature(game, title, "");
  if (!type.empty()) text += "\x1ftype\x1f" + type;
  return {"feedback", text, ""};
}

}  // namespace inbox
