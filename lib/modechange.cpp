/*
 * Turns mode text into an array of changes and applies that array to a mode. A leading octal digit
 * makes mode_compile build a single '=' change; other text goes to compile_symbolic, which stores
 * one change per operator. mode_adjust then runs the changes in text order, each working on the
 * result of those before it. The array is the only link between the two stages, so one compiled
 * mode can serve many files.
 */
#include "modechange.h"

#include <cstdlib>
#include <sys/stat.h>

#include "permissions.h"
#include "xalloc.h"

namespace {

// Modes are written in the traditional octal layout throughout.
static_assert(S_ISUID == 04000 && S_ISGID == 02000 && S_ISVTX == 01000);
static_assert(S_IRWXU == 0700 && S_IRWXG == 070 && S_IRWXO == 07);

constexpr mode_t ALL_READ = 0444;
constexpr mode_t ALL_WRITE = 0222;
constexpr mode_t ALL_EXEC = 0111;

constexpr bool is_octal_digit(char c) {
  return '0' <= c && c <= '7';
}
constexpr bool is_operator(char c) {
  return c == '=' || c == '+' || c == '-';
}

// Reads octal digits at *P, leaving *P after them. False when the number exceeds 07777.
bool read_octal(char const **p, mode_t *value, size_t *digits) {
  // The limit is tested after each digit, so the value cannot overflow however long the text is.
  // Leading zeros add to the digit count only, and a failure leaves all three outputs untouched.
  mode_t v = 0;
  char const *q = *p;
  for (; is_octal_digit(*q); q++) {
    v = v * 8 + static_cast<mode_t>(*q - '0');
    if (v > CHMOD_MODE_BITS)
      return false;
  }
  *digits = static_cast<size_t>(q - *p);
  *p = q;
  *value = v;
  return true;
}

struct mode_change *make_node_op_equals(mode_t value, mode_t mentioned) {
  auto *p = static_cast<mode_change *>(xnmalloc(2, sizeof(mode_change)));
  p[0] = mode_change{'=', MC_PLAIN, CHMOD_MODE_BITS, value, mentioned};
  p[1] = mode_change{'\0', MC_END, 0, 0, 0};
  return p;
}

// Compiles the clauses at P into MC, which has room for one change per operator plus the
// end element. False when the text is not a valid mode.
bool compile_symbolic(char const *p, mode_change *mc) {
  size_t used = 0;
  for (;;) {
    // Each class brings its special bit along, so "u+s" gives 06000 & 04700 = 04000, while "u+t"
    // selects nothing.
    mode_t affected = 0;
    for (;; p++) {
      if (*p == 'u')
        affected |= S_ISUID | S_IRWXU;
      else if (*p == 'g')
        affected |= S_ISGID | S_IRWXG;
      else if (*p == 'o')
        affected |= S_ISVTX | S_IRWXO;
      else if (*p == 'a')
        affected |= CHMOD_MODE_BITS;
      else
        break;
    }
    // An operator is required even without class letters, which rejects an empty string, a lone
    // "u" and a trailing comma.
    if (!is_operator(*p))
      return false;

    // Operators may follow one another under the same class letters: "u+r-w" yields two changes,
    // both for u.
    do {
      char const op = *p++;
      mode_change change{op, MC_PLAIN, affected, 0, 0};

      if (is_octal_digit(*p)) {
        size_t digits;
        // A number after an operator takes no class letters and must end its clause. It mentions
        // every bit, so "=755" clears a directory's set-ID bits where "755" keeps them.
        if (affected != 0 || !read_octal(&p, &change.value, &digits) || (*p != '\0' && *p != ','))
          return false;
        change.affected = change.mentioned = CHMOD_MODE_BITS;
      } else {
        if (*p == 'u' || *p == 'g' || *p == 'o') {
          change.flag = MC_COPY_CLASS;
          change.value = *p == 'u' ? S_IRWXU : *p == 'g' ? S_IRWXG : S_IRWXO;
          p++;
        } else {
          for (;; p++) {
            if (*p == 'r')
              change.value |= ALL_READ;
            else if (*p == 'w')
              change.value |= ALL_WRITE;
            else if (*p == 'x')
              change.value |= ALL_EXEC;
            else if (*p == 'X')
              change.flag = MC_X_IF_EXEC;
            else if (*p == 's')
              change.value |= SET_ID_BITS;
            else if (*p == 't')
              change.value |= S_ISVTX;
            else
              break;
          }
        }
        change.mentioned = affected != 0 ? affected & change.value : change.value;
      }
      mc[used++] = change;
    } while (is_operator(*p));

    if (*p == ',') {
      p++;
      continue;
    }
    if (*p != '\0')
      return false;
    mc[used] = mode_change{'\0', MC_END, 0, 0, 0};
    return true;
  }
}

} // namespace

struct mode_change *mode_compile(char const *mode_string) {
  if (is_octal_digit(*mode_string)) {
    char const *p = mode_string;
    mode_t octal_mode;
    size_t digits;
    if (!read_octal(&p, &octal_mode, &digits) || *p != '\0')
      return nullptr;
    // A short number says nothing about the set-ID bits it leaves clear, so a directory
    // keeps them; five or more digits speak about every bit.
    mode_t const mentioned = digits < 5
                                 ? (octal_mode & SET_ID_BITS) | (CHMOD_MODE_BITS & ~SET_ID_BITS)
                                 : CHMOD_MODE_BITS;
    return make_node_op_equals(octal_mode, mentioned);
  }

  // Each stored change consumes one operator, so this count bounds the writes: "u+r,g-w" needs two
  // elements plus the end.
  size_t needed = 1;
  for (char const *p = mode_string; *p != '\0'; p++)
    needed += is_operator(*p);
  auto *mc = static_cast<mode_change *>(xnmalloc(needed, sizeof(mode_change)));
  if (!compile_symbolic(mode_string, mc)) {
    free(mc);
    return nullptr;
  }
  return mc;
}

mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value, struct mode_change const *changes,
                   mode_t *pmode_bits) {
  mode_t newmode = oldmode & CHMOD_MODE_BITS;
  mode_t mode_bits = 0;

  for (; changes->flag != MC_END; changes++) {
    mode_t const affected = changes->affected;
    // Set-ID bits that the text does not mention stay as they are on a directory: "g=rx" leaves
    // 02755 at 02755, but turns a file's 02755 into 0755.
    mode_t const omit_change = (dir ? SET_ID_BITS : 0) & ~changes->mentioned;
    mode_t value = changes->value;

    switch (changes->flag) {
    case MC_COPY_CLASS:
      // The class's current bits, spread over all three classes.
      value &= newmode;
      // With "o=g" on 0640, the group's 040 spreads to 0444, and the mask for others below cuts
      // that to 04, giving 0644.
      value |= ((value & ALL_READ) != 0 ? ALL_READ : 0) |
               ((value & ALL_WRITE) != 0 ? ALL_WRITE : 0) |
               ((value & ALL_EXEC) != 0 ? ALL_EXEC : 0);
      break;
    case MC_X_IF_EXEC:
      // The test sees earlier changes: after "a-x", "a+X" adds nothing to a file but restores
      // execution on a directory.
      if ((newmode & ALL_EXEC) != 0 || dir)
        value |= ALL_EXEC;
      break;
    default:
      break;
    }

    // Without class letters the umask filters the value: "+w" under 022 adds only 0200.
    value &= (affected != 0 ? affected : ~umask_value) & ~omit_change;

    switch (changes->op) {
    case '=': {
      mode_t const preserved = (affected != 0 ? ~affected : 0) | omit_change;
      // Bits that '=' clears count as determined too, not just those it sets.
      mode_bits |= CHMOD_MODE_BITS & ~preserved;
      newmode = (newmode & preserved) | value;
      break;
    }
    case '+':
      mode_bits |= value;
      newmode |= value;
      break;
    case '-':
      mode_bits |= value;
      newmode &= ~value;
      break;
    }
  }

  if (pmode_bits != nullptr)
    *pmode_bits = mode_bits;
  return newmode;
}
