#include "quotearg.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>
#include <string_view>

#include "gettext.h"
#include "quotearg-internal.h"
#include "setlocale-used.h"
#include "xalloc.h"

static_assert(sizeof(unsigned int) * CHAR_BIT == 32, "quote_these_too holds 32-bit words");

namespace {

// Flag bit added by the slot routine: NUL bytes inside an explicit length are dropped.
constexpr int elide_nul_bytes = 1;

struct slotvec {
  size_t size;
  char *val;
};

// Slot 0 needs no allocation for short names, which are nearly all of them.
char slot0[256];
slotvec slotvec0 = {sizeof slot0, slot0};
slotvec *slots = &slotvec0;
unsigned nslots = 1;

constexpr quoting_options quote_quoting_options = {locale_quoting_style, 0, {}};

// The letter of the backslash escape of control byte C, or 0 when C has none.
constexpr char control_letter(unsigned char c) {
  switch (c) {
  case '\a':
    return 'a';
  case '\b':
    return 'b';
  case '\f':
    return 'f';
  case '\n':
    return 'n';
  case '\r':
    return 'r';
  case '\t':
    return 't';
  case '\v':
    return 'v';
  default:
    return 0;
  }
}

// Encoding names are ASCII; the locale's own case rules must not decide the match.
bool ascii_case_equal(char const *a, char const *b) {
  for (;; ++a, ++b) {
    unsigned char ca = *a, cb = *b;
    if ('A' <= ca && ca <= 'Z')
      ca += 'a' - 'A';
    if ('A' <= cb && cb <= 'Z')
      cb += 'a' - 'A';
    if (ca != cb)
      return false;
    if (ca == '\0')
      return true;
  }
}

// Output that counts every byte but stores only those that fit.
struct sink {
  char *buf;
  size_t size;
  size_t len;

  void put(char c) {
    if (len < size)
      buf[len] = c;
    ++len;
  }
  void put(std::string_view s) {
    for (char c : s)
      put(c);
  }
  void put_octal(unsigned char c) {
    put('\\');
    put(static_cast<char>('0' + (c >> 6)));
    put(static_cast<char>('0' + ((c >> 3) & 7)));
    put(static_cast<char>('0' + (c & 7)));
  }
};

bool in_set(unsigned int const *set, unsigned char c) {
  return set != nullptr && ((set[c / 32] >> (c % 32)) & 1) != 0;
}

// The length of the locale character unit that starts at ARG (of LEN > 0 bytes) and
// whether it is printable.
size_t character_unit(char const *arg, size_t len, bool *printable) {
  if (MB_CUR_MAX == 1) {
    *printable = isprint(static_cast<unsigned char>(arg[0])) != 0;
    return 1;
  }
  mbstate_t state{};
  size_t unit = 0;
  *printable = true;
  // Stateful encodings need several characters before the state is initial again.
  for (;;) {
    wchar_t w;
    size_t r = mbrtowc(&w, arg + unit, len - unit, &state);
    if (r == static_cast<size_t>(-1)) {
      *printable = false;
      return unit == 0 ? 1 : unit;
    }
    if (r == static_cast<size_t>(-2)) {
      *printable = false;
      return len;
    }
    if (r == 0) // a NUL character, possible only with an explicit length
      r = 1;
    if (!iswprint(static_cast<wint_t>(w)))
      *printable = false;
    unit += r;
    if (mbsinit(&state))
      return unit;
    if (unit == len) {
      *printable = false;
      return len;
    }
  }
}

size_t quote_locale_style(sink out, char const *arg, size_t len, int flags,
                          unsigned int const *quote_these_too) {
  std::string_view const left = gettext_quote(N_("`"), locale_quoting_style);
  std::string_view const right = gettext_quote(N_("'"), locale_quoting_style);

  out.put(left);
  for (size_t i = 0; i < len;) {
    unsigned char const c = arg[i];
    bool const escape = (!right.empty() && len - i >= right.size() &&
                         memcmp(arg + i, right.data(), right.size()) == 0) ||
                        in_set(quote_these_too, c);

    if (c == '\0') {
      if (!(flags & elide_nul_bytes))
        out.put_octal(c);
      ++i;
    } else if (char letter = control_letter(c)) {
      out.put('\\');
      out.put(letter);
      ++i;
    } else if (c == '\\') {
      out.put("\\\\");
      ++i;
    } else if (32 <= c && c <= 126 && c != '@') {
      if (escape)
        out.put('\\');
      out.put(static_cast<char>(c));
      ++i;
    } else {
      bool printable;
      size_t unit = character_unit(arg + i, len - i, &printable);
      if (printable) {
        if (escape)
          out.put('\\');
        out.put(std::string_view(arg + i, unit));
      } else {
        for (size_t k = 0; k < unit; ++k)
          out.put_octal(static_cast<unsigned char>(arg[i + k]));
      }
      i += unit;
    }
  }
  out.put(right);
  if (out.len < out.size)
    out.buf[out.len] = '\0';
  return out.len;
}

} // namespace

struct quoting_options quoting_options_from_style(enum quoting_style style) {
  quoting_options o = {};
  o.style = style;
  return o;
}

char const *gettext_quote(char const *msgid, enum quoting_style) {
  // gettext hands back MSGID itself when the catalogue has no translation.
  char const *translation = _(msgid);
  if (translation != msgid)
    return translation;
  bool const opening = msgid[0] == '`';
  char const *codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0')
    codeset = "ASCII";
  if (ascii_case_equal(codeset, "UTF-8"))
    return opening ? "\xe2\x80\x98" : "\xe2\x80\x99";
  if (ascii_case_equal(codeset, "GB18030"))
    return opening ? "\xa1\xae" : "\xa1\xaf";
  return "'";
}

size_t quotearg_buffer_restyled(char *buffer, size_t buffersize, char const *arg, size_t argsize,
                                enum quoting_style, int flags,
                                unsigned int const *quote_these_too) {
  // The marks and what counts as a printable character come from the locale.
  use_locale();
  size_t const len = argsize == SIZE_MAX ? strlen(arg) : argsize;
  return quote_locale_style(sink{buffer, buffersize, 0}, arg, len, flags, quote_these_too);
}

char *quotearg_n_options(int n, char const *arg, size_t argsize,
                         struct quoting_options const *options) {
  int const saved_errno = errno;
  if (n < 0)
    abort();

  unsigned const n0 = n;
  if (nslots <= n0) {
    unsigned const new_nslots = n0 + 1;
    // Where unsigned is narrower than size_t the product cannot overflow; let the
    // compiler decide that instead of a comparison that is always false there.
    size_t bytes;
    if (__builtin_mul_overflow(new_nslots, sizeof *slots, &bytes))
      xalloc_die();
    slotvec *grown;
    if (slots == &slotvec0) {
      grown = static_cast<slotvec *>(xmalloc(bytes));
      grown[0] = slotvec0;
    } else {
      grown = static_cast<slotvec *>(xrealloc(slots, bytes));
    }
    memset(grown + nslots, 0, (new_nslots - nslots) * sizeof *grown);
    slots = grown;
    nslots = new_nslots;
  }

  slotvec &slot = slots[n0];
  int const flags = options->flags | elide_nul_bytes;
  size_t const qlen = quotearg_buffer_restyled(slot.val, slot.size, arg, argsize, options->style,
                                               flags, options->quote_these_too);
  if (slot.size <= qlen) {
    slot.size = qlen + 1;
    if (slot.val != slot0)
      free(slot.val);
    slot.val = xcharalloc(slot.size);
    quotearg_buffer_restyled(slot.val, slot.size, arg, argsize, options->style, flags,
                             options->quote_these_too);
  }

  errno = saved_errno;
  return slot.val;
}

char *quotearg_n_style(int n, enum quoting_style s, char const *arg) {
  quoting_options const options = quoting_options_from_style(s);
  return quotearg_n_options(n, arg, SIZE_MAX, &options);
}

char const *quote_n(int n, char const *arg) {
  return quotearg_n_options(n, arg, SIZE_MAX, &quote_quoting_options);
}

char const *quote(char const *arg) {
  return quote_n(0, arg);
}

unsigned quotearg_slot_count() {
  return nslots;
}

size_t quotearg_slot_size(unsigned n) {
  return n < nslots ? slots[n].size : 0;
}
