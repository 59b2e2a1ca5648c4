#include "lib/text_case.h"

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <vector>

#include "glintrove/common/utf8.h"

namespace glintrove::app {

namespace {

// glibc's C.UTF-8 locale carries the Unicode case tables; a locale object keeps this independent of the
// process's global locale.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

bool is_cased_letter(char32_t cp) {
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(nullptr)) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return iswupper_l(static_cast<wint_t>(cp), locale) != 0 || iswlower_l(static_cast<wint_t>(cp), locale) != 0;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (const char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) cps.push_back(common::decode_utf8(text, i));
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    if (cp == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: the one unconditional multi-character mapping
      common::append_utf8(out, U'i');
      common::append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {  // GREEK CAPITAL SIGMA: final form at the end of a word
      const bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
      const bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
      common::append_utf8(out, after_letter && !before_letter ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      common::append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace glintrove::app
