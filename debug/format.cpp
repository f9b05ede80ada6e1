#include "debug/format.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include "platform/system.h"

namespace ovra::debug {
namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrdiff };

struct Directive {
  Length length = Length::kNone;
  // -1 means no precision was written, which differs from "%.f", where it is 0.
  int precision = -1;
  char conversion = 0;
};

// Parses the directive after a '%' at *p. False for anything this formatter
// does not do itself (flags, widths, positional arguments, other
// conversions). On success *p points past the directive.
bool parse(const char **p, Directive *dir) {
  const char *s = *p;
  *dir = Directive{};
  if (*s == '%') {
    dir->conversion = '%';
    *p = s + 1;
    return true;
  }
  if (*s == '.') {
    ++s;
    int prec = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') {
      prec = prec * 10 + (*s - '0');
      ++s;
      // A second digit fails, so an accepted precision lies in 0 to 9: "%.9f" is handled here,
      // "%.10f" is not. The bound on the product in put_fixed and the one-character precision in
      // format_message depend on this.
      if (++digits > 1) return false;
    }
    dir->precision = prec;
  }
  switch (*s) {
    case 'h':
      ++s;
      if (*s == 'h') {
        ++s;
        dir->length = Length::kChar;
      } else {
        dir->length = Length::kShort;
      }
      break;
    case 'l':
      ++s;
      if (*s == 'l') {
        ++s;
        dir->length = Length::kLongLong;
      } else {
        dir->length = Length::kLong;
      }
      break;
    case 'z': ++s; dir->length = Length::kSize; break;
    case 'j': ++s; dir->length = Length::kMax; break;
    case 't': ++s; dir->length = Length::kPtrdiff; break;
    default: break;
  }
  const char c = *s;
  switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
      // A precision on an integer sets a minimum digit count, which put_unsigned cannot produce.
      if (dir->precision >= 0) return false;
      break;
    case 'c': case 's': case 'p':
      // With a length modifier, %lc and %ls take wide characters, so these are left to vsnprintf.
      if (dir->precision >= 0 || dir->length != Length::kNone) return false;
      break;
    case 'f': case 'F':
      if (dir->length != Length::kNone) return false;
      if (dir->precision < 0) dir->precision = 6;
      break;
    default:
      return false;
  }
  dir->conversion = c;
  *p = s + 1;
  return true;
}

// Runs parse over each directive and fetches no arguments. Since parse moves p past what it
// accepts, "%%d" counts as one %% followed by a literal d.
bool supported(const char *fmt) {
  for (const char *p = fmt; (p = strchr(p, '%')) != nullptr;) {
    ++p;
    Directive dir;
    if (!parse(&p, &dir)) return false;
  }
  return true;
}

// Appends to a bounded buffer; text past the end is dropped.
struct Out {
  char *p;
  char *end;  // last usable byte + 1 (the terminator goes at or before it)
  void put(char c) {
    if (p < end) *p++ = c;
  }
  void put(const char *s, size_t n) {
    // p never passes end, so the subtraction cannot wrap and a full buffer gives a room of 0.
    const size_t room = static_cast<size_t>(end - p);
    if (n > room) n = room;
    memcpy(p, s, n);
    p += n;
  }
};

// "00" to "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of v in Base, written from the end of a small buffer. The base is a
// template argument so that the divisions become multiplications; decimal
// digits go two at a time.
template <unsigned Base>
void put_unsigned(Out &out, uint64_t v, bool upper = false) {
  char buf[24];
  char *p = buf + sizeof buf;
  if constexpr (Base == 10) {
    while (v >= 100) {
      const unsigned pair = static_cast<unsigned>(v % 100) * 2;
      v /= 100;
      p -= 2;
      memcpy(p, kDigitPairs + pair, 2);
    }
    if (v >= 10) {
      p -= 2;
      memcpy(p, kDigitPairs + v * 2, 2);
    } else {
      *--p = static_cast<char>('0' + v);
    }
  } else {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      *--p = digits[v % Base];
      v /= Base;
    } while (v != 0);
  }
  out.put(p, static_cast<size_t>(buf + sizeof buf - p));
}

// Values that fit 64 bits take the short route, because 128-bit division is much slower. The
// buffer below covers the 39 digits of the largest 128-bit value.
void put_decimal128(Out &out, unsigned __int128 v) {
  if (v <= UINT64_MAX) {
    put_unsigned<10>(out, static_cast<uint64_t>(v));
    return;
  }
  char buf[48];
  char *p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  out.put(p, static_cast<size_t>(buf + sizeof buf - p));
}

uint64_t pow10(int n) {
  uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// "%.<precision>f" of x, correctly rounded (to nearest, ties to even, as
// printf does in that rounding mode). False when x is outside the range that
// 128-bit arithmetic covers exactly; nothing is written then.
bool put_fixed(Out &out, double x, int precision) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) return false;  // inf, nan
  int exp;
  if (biased == 0) {
    // Zero and subnormals have no implicit leading bit. Their exponent is so low that the k >= 100
    // branch turns them into 0.
    exp = -1074;
  } else {
    mant |= uint64_t{1} << 52;
    // 1075 is the exponent bias 1023 plus 52 fraction bits, since mant is taken as an integer: 1.0
    // has biased 1023 and becomes 2^52 * 2^-52.
    exp = biased - 1075;
  }
  // x = mant * 2^exp; scaled = round(x * 10^precision).
  const unsigned __int128 product = static_cast<unsigned __int128>(mant) * pow10(precision);
  unsigned __int128 scaled;
  if (exp >= 0) {
    if (exp > 44) return false;  // product < 2^83: the shift stays below 2^127
    scaled = product << exp;
  } else {
    const int k = -exp;
    if (k >= 100) {
      scaled = 0;  // product < 2^83 is below half of 2^k
    } else {
      const unsigned __int128 one = 1;
      const unsigned __int128 rem = product & ((one << k) - 1);
      const unsigned __int128 half = one << (k - 1);
      scaled = product >> k;
      // rem is the exact part shifted out, so a tie is detected exactly. For 2.5 at precision 0,
      // product is 5 * 2^50 and k is 51: scaled is 2 and rem equals half, and as 2 is even the
      // result stays "2". 3.5 would go up to "4".
      if (rem > half || (rem == half && (scaled & 1) != 0)) ++scaled;
    }
  }
  if (negative) out.put('-');
  char digits[48];
  size_t n = 0;
  {
    Out d{digits, digits + sizeof digits};
    put_decimal128(d, scaled);
    n = static_cast<size_t>(d.p - digits);
  }
  const size_t prec = static_cast<size_t>(precision);
  // The last prec digits of scaled are the fraction. 0.05 at precision 2 gives scaled 5, so n is 1
  // and one zero is padded in: "0.05". 12.34 gives 1234, split into "12" and "34".
  if (n <= prec) {
    // 0.000ddd
    out.put('0');
    if (prec > 0) out.put('.');
    for (size_t i = n; i < prec; ++i) out.put('0');
    out.put(digits, n);
  } else {
    out.put(digits, n - prec);
    if (prec > 0) {
      out.put('.');
      out.put(digits + (n - prec), prec);
    }
  }
  return true;
}

// Types narrower than int arrive promoted, so they are read as int and cut back afterwards: %hhd
// with 300 prints 44. Each fetch must match the type the caller passed, or later arguments are
// misread.
int64_t signed_arg(Length length, va_list &ap) {
  switch (length) {
    case Length::kChar: return static_cast<signed char>(va_arg(ap, int));
    case Length::kShort: return static_cast<short>(va_arg(ap, int));
    case Length::kLong: return va_arg(ap, long);
    case Length::kLongLong: return va_arg(ap, long long);
    case Length::kSize: return static_cast<int64_t>(va_arg(ap, ssize_t));
    case Length::kMax: return va_arg(ap, intmax_t);
    case Length::kPtrdiff: return va_arg(ap, ptrdiff_t);
    case Length::kNone: break;
  }
  return va_arg(ap, int);
}

uint64_t unsigned_arg(Length length, va_list &ap) {
  switch (length) {
    case Length::kChar: return static_cast<unsigned char>(va_arg(ap, unsigned));
    case Length::kShort: return static_cast<unsigned short>(va_arg(ap, unsigned));
    case Length::kLong: return va_arg(ap, unsigned long);
    case Length::kLongLong: return va_arg(ap, unsigned long long);
    case Length::kSize: return va_arg(ap, size_t);
    case Length::kMax: return va_arg(ap, uintmax_t);
    case Length::kPtrdiff: return static_cast<uint64_t>(va_arg(ap, ptrdiff_t));
    case Length::kNone: break;
  }
  return va_arg(ap, unsigned);
}

// The message through vsnprintf.
size_t format_with_printf(char *out_buf, size_t size, const char *fmt, va_list ap) {
  // vsnprintf fails at a directive it cannot format (a wide character the
  // locale cannot encode, a lone '%' at the end) after writing the text
  // before it: that text is the message. The buffer is zeroed first, so
  // that its end is found whatever the C library leaves behind it.
  memset(out_buf, 0, size);
  const int n = ovra::sys::vsnprintf(out_buf, size, fmt, ap);
  out_buf[size - 1] = '\0';
  return strnlen(out_buf, n >= 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

constexpr size_t kNotPlain = ~size_t{0};

// Whether the floating-point rounding mode is to-nearest, from two sums
// whose results tell the four modes apart (cheaper than fegetround, a call
// into libm that reads the control word): 1 + 3/4 ulp rounds up to 1 + ulp
// only when rounding to nearest or upwards, 1 + 1/4 ulp stays 1 only when
// rounding to nearest, down or towards zero. The operands are volatile so
// that the sums are made at run time, in the mode in force.
bool rounding_to_nearest() {
  volatile double one = 1.0, three_quarters = 0x1.8p-53, quarter = 0x1p-54;
  const double up = one + three_quarters;
  const double stays = one + quarter;
  return up == 1.0 + 0x1p-52 && stays == 1.0;
}

// The message formatted here, in one pass over fmt; kNotPlain as soon as a
// directive is one that printf must format.
size_t format_plain(char *out_buf, size_t size, const char *fmt, va_list *argp) {
  va_list &args = *argp;
  Out out{out_buf, out_buf + size - 1};
  bool rounding_checked = false;
  bool zero = false;  // a %c of a zero byte: the message ends there
  const char *p = fmt;
  while (*p != '\0' && out.p < out.end) {
    const char *pct = strchrnul(p, '%');
    out.put(p, static_cast<size_t>(pct - p));
    if (*pct == '\0') break;
    p = pct + 1;
    Directive dir;
    if (!parse(&p, &dir)) return kNotPlain;
    switch (dir.conversion) {
      case '%': out.put('%'); break;
      case 'd':
      case 'i': {
        const int64_t v = signed_arg(dir.length, args);
        if (v < 0) out.put('-');
        put_unsigned<10>(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
        break;
      }
      case 'u': put_unsigned<10>(out, unsigned_arg(dir.length, args)); break;
      case 'x': put_unsigned<16>(out, unsigned_arg(dir.length, args)); break;
      case 'X': put_unsigned<16>(out, unsigned_arg(dir.length, args), true); break;
      case 'o': put_unsigned<8>(out, unsigned_arg(dir.length, args)); break;
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        zero |= c == '\0';
        out.put(c);
        break;
      }
      case 's': {
        const char *s = va_arg(args, const char *);
        if (s == nullptr) s = "(null)";
        out.put(s, strnlen(s, static_cast<size_t>(out.end - out.p)));
        break;
      }
      case 'p': {
        void *v = va_arg(args, void *);
        if (v == nullptr) {
          out.put("(nil)", 5);
        } else {
          out.put("0x", 2);
          put_unsigned<16>(out, reinterpret_cast<uintptr_t>(v));
        }
        break;
      }
      case 'f':
      case 'F': {
        // printf rounds in the current rounding mode; only to-nearest is
        // done here.
        if (!rounding_checked) {
          if (!rounding_to_nearest()) return kNotPlain;
          rounding_checked = true;
        }
        const double v = va_arg(args, double);
        if (!put_fixed(out, v, dir.precision)) {
          // Too large or not finite: printf writes this one conversion.
          char tmp[400];
          char f[8] = {'%', '.', static_cast<char>('0' + dir.precision), dir.conversion, '\0'};
          const int n = snprintf(tmp, sizeof tmp, f, v);
          if (n > 0) out.put(tmp, static_cast<size_t>(n) < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp - 1);
        }
        break;
      }
      default: break;
    }
  }
  // Cut at the buffer's end: what printf would do with the rest (%n, a
  // failing directive) is printf's to do.
  if (*p != '\0' && !supported(p)) return kNotPlain;
  *out.p = '\0';
  const size_t len = static_cast<size_t>(out.p - out_buf);
  return zero ? strnlen(out_buf, len) : len;
}

}  // namespace

size_t format_message(char *out_buf, size_t size, const char *fmt, va_list ap) {
  if (fmt == nullptr) {
    out_buf[0] = '\0';
    return 0;
  }
  if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {  // a message passed whole (a report's lines)
    va_list args;
    va_copy(args, ap);
    const char *s = va_arg(args, const char *);
    va_end(args);
    if (s == nullptr) s = "(null)";
    const size_t n = strnlen(s, size - 1);
    memcpy(out_buf, s, n);
    out_buf[n] = '\0';
    return n;
  }
  va_list args;
  va_copy(args, ap);
  const size_t n = format_plain(out_buf, size, fmt, &args);
  va_end(args);
  return n != kNotPlain ? n : format_with_printf(out_buf, size, fmt, ap);
}

}  // namespace ovra::debug
