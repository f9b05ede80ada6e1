#include "backtrace/cfi.h"

#include <string.h>

// The platform unwinder's own table lookup: the same entry it would use, from
// the same modules (also frames registered at run time), so the rule below
// can only differ from its result where this interpreter gives up.
struct dwarf_eh_bases {
  void *tbase;
  void *dbase;
  void *func;
};
extern "C" const void *_Unwind_Find_FDE(void *pc, struct dwarf_eh_bases *bases);

namespace ovra::backtrace::cfi {

#if OVRA_FAST_UNWIND
namespace {

// Bounds-checked reader of one table record.
struct Reader {
  const uint8_t *p;
  const uint8_t *end;
  bool ok = true;

  uint8_t u8() {
    if (p >= end) return fail();
    return *p++;
  }
  uint32_t u32() {
    if (end - p < 4) return fail();
    uint32_t v;
    memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  uint64_t uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (p >= end || shift > 63) return fail();
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t sleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    uint8_t b;
    do {
      if (p >= end || shift > 63) return static_cast<int64_t>(fail());
      b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
  }
  void skip(uint64_t n) {
    if (static_cast<uint64_t>(end - p) < n) {
      fail();
      return;
    }
    p += n;
  }
  // Passes over one pointer of encoding enc (only its size matters here).
  void skip_encoded(uint8_t enc) {
    if (enc == 0xff) return;  // omitted
    if ((enc & 0x70) == 0x50) {  // aligned: not used by compiled code
      fail();
      return;
    }
    switch (enc & 0x0f) {
      case 0x00: skip(8); break;           // absptr
      case 0x01: uleb(); break;            // uleb128
      case 0x09: sleb(); break;            // sleb128
      case 0x02: case 0x0a: skip(2); break;
      case 0x03: case 0x0b: skip(4); break;
      case 0x04: case 0x0c: skip(8); break;
      default: fail();
    }
  }
  uint8_t fail() {
    ok = false;
    p = end;
    return 0;
  }
};

enum class How : uint8_t { same, offset, undefined };

struct RegRule {
  How how = How::same;
  int64_t offset = 0;
};

// One row of the table, as far as it is modelled.
struct Row {
  uint64_t cfa_reg = 0;
  int64_t cfa_offset = 0;
  bool cfa_set = false;
  RegRule fp, ra;
  bool ra_signed = false;  // aarch64 return-address signing state
};

struct Cie {
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_column;
  uint8_t fde_enc;
  bool has_z;
};

constexpr int kStateDepth = 8;

class Interpreter {
 public:
  Interpreter(const Cie &cie, uint64_t loc, uint64_t target) : cie_(cie), loc_(loc), target_(target) {}

  // Runs instructions while the location stays before target, as the
  // platform unwinder does. False on anything not modelled.
  bool run(Reader r) {
    while (r.p < r.end && loc_ < target_) {
      const uint8_t op = r.u8();
      const uint8_t low = op & 0x3f;
      switch (op >> 6) {
        case 1:  // advance_loc
          loc_ += low * cie_.code_align;
          continue;
        case 2:  // offset
          if (!set_offset(low, static_cast<int64_t>(r.uleb()) * cie_.data_align)) return false;
          continue;
        case 3:  // restore: the platform unwinder resets to "unsaved"
          if (!set_same(low)) return false;
          continue;
        default:
          break;
      }
      switch (op) {
        case 0x00:  // nop
          break;
        case 0x02:  // advance_loc1
          loc_ += r.u8() * cie_.code_align;
          break;
        case 0x03: {  // advance_loc2
          if (r.end - r.p < 2) return false;
          uint16_t d;
          memcpy(&d, r.p, 2);
          r.p += 2;
          loc_ += d * cie_.code_align;
          break;
        }
        case 0x04:  // advance_loc4
          loc_ += r.u32() * cie_.code_align;
          break;
        case 0x05: {  // offset_extended
          const uint64_t reg = r.uleb();
          if (!set_offset(reg, static_cast<int64_t>(r.uleb()) * cie_.data_align)) return false;
          break;
        }
        case 0x11: {  // offset_extended_sf
          const uint64_t reg = r.uleb();
          if (!set_offset(reg, r.sleb() * cie_.data_align)) return false;
          break;
        }
        case 0x06:  // restore_extended
        case 0x08:  // same_value
          if (!set_same(r.uleb())) return false;
          break;
        case 0x07: {  // undefined
          const uint64_t reg = r.uleb();
          if (reg == kSpColumn) return false;
          if (reg == kFpColumn) row_.fp = {How::undefined, 0};
          if (reg == kRaColumn) row_.ra = {How::undefined, 0};
          break;
        }
        case 0x0a:  // remember_state
          if (depth_ == kStateDepth) return false;
          stack_[depth_++] = row_;
          break;
        case 0x0b:  // restore_state
          if (depth_ == 0) return false;
          row_ = stack_[--depth_];
          break;
        case 0x0c:  // def_cfa
          row_.cfa_reg = r.uleb();
          row_.cfa_offset = static_cast<int64_t>(r.uleb());
          row_.cfa_set = true;
          break;
        case 0x12:  // def_cfa_sf
          row_.cfa_reg = r.uleb();
          row_.cfa_offset = r.sleb() * cie_.data_align;
          row_.cfa_set = true;
          break;
        case 0x0d:  // def_cfa_register
          row_.cfa_reg = r.uleb();
          row_.cfa_set = true;
          break;
        case 0x0e:  // def_cfa_offset
          row_.cfa_offset = static_cast<int64_t>(r.uleb());
          break;
        case 0x13:  // def_cfa_offset_sf
          row_.cfa_offset = r.sleb() * cie_.data_align;
          break;
        case 0x2e:  // GNU_args_size: only matters for landing pads
          r.uleb();
          break;
#if defined(__aarch64__)
        case 0x2d:  // AARCH64_negate_ra_state
          row_.ra_signed = !row_.ra_signed;
          break;
#endif
        default:
          // set_loc, register, expressions, val_offset and vendor
          // extensions: not modelled.
          return false;
      }
      if (!r.ok) return false;
    }
    return r.ok;
  }

  const Row &row() const { return row_; }

 private:
  bool set_offset(uint64_t reg, int64_t off) {
    if (reg == kSpColumn) return false;
    if (reg == kFpColumn) row_.fp = {How::offset, off};
    if (reg == kRaColumn) row_.ra = {How::offset, off};
    return true;
  }
  bool set_same(uint64_t reg) {
    if (reg == kFpColumn) row_.fp = {};
    if (reg == kRaColumn) row_.ra = {};
    return true;
  }

  const Cie &cie_;
  uint64_t loc_;
  const uint64_t target_;
  Row row_;
  Row stack_[kStateDepth];
  int depth_ = 0;
};

// Reads the common information entry at cie; on success r is left on its
// initial instructions.
bool parse_cie(const uint8_t *cie, Cie *out, Reader *insns) {
  uint32_t len;
  memcpy(&len, cie, 4);
  if (len == 0 || len == 0xffffffffu) return false;  // terminator or 64-bit record
  Reader r{cie + 4, cie + 4 + len};
  if (r.u32() != 0) return false;  // not a CIE
  const uint8_t version = r.u8();
  if (version != 1 && version != 3) return false;
  const char *aug = reinterpret_cast<const char *>(r.p);
  const size_t aug_len = strnlen(aug, static_cast<size_t>(r.end - r.p));
  if (aug_len == static_cast<size_t>(r.end - r.p)) return false;
  r.p += aug_len + 1;
  out->code_align = r.uleb();
  out->data_align = r.sleb();
  out->ra_column = version == 1 ? r.u8() : r.uleb();
  out->fde_enc = 0;  // absptr
  out->has_z = aug[0] == 'z';
  if (out->has_z) {
    const uint64_t data_len = r.uleb();
    if (!r.ok || data_len > static_cast<uint64_t>(r.end - r.p)) return false;
    Reader d{r.p, r.p + data_len};
    for (const char *a = aug + 1; *a != 0; ++a) {
      switch (*a) {
        case 'R': out->fde_enc = d.u8(); break;
        case 'L': d.u8(); break;  // language-data encoding: the pointer is in the FDE
        case 'P': d.skip_encoded(d.u8()); break;
        default: return false;  // 'S' (signal frame), 'B' (B-key) and the unknown
      }
      if (!d.ok) return false;
    }
    r.p += data_len;
  } else if (aug[0] != 0) {
    return false;
  }
  if (!r.ok || out->code_align == 0) return false;
  *insns = r;
  return true;
}

}  // namespace

bool rule_for_pc(uint64_t pc, Rule *out) {
  if (pc == 0) return false;
  dwarf_eh_bases bases{};
  const auto *fde = static_cast<const uint8_t *>(_Unwind_Find_FDE(reinterpret_cast<void *>(pc - 1), &bases));
  if (fde == nullptr) return false;

  uint32_t len;
  memcpy(&len, fde, 4);
  if (len == 0 || len == 0xffffffffu) return false;
  Reader r{fde + 4, fde + 4 + len};
  const uint32_t cie_ptr = r.u32();
  if (!r.ok || cie_ptr == 0) return false;
  const uint8_t *cie_at = fde + 4 - cie_ptr;

  Cie cie;
  Reader cie_insns{nullptr, nullptr};
  if (!parse_cie(cie_at, &cie, &cie_insns)) return false;
  if (cie.ra_column != kRaColumn) return false;

  r.skip_encoded(cie.fde_enc);         // initial location
  r.skip_encoded(cie.fde_enc & 0x0f);  // address range: value only
  if (cie.has_z) r.skip(r.uleb());
  if (!r.ok) return false;

  Interpreter in(cie, reinterpret_cast<uint64_t>(bases.func), pc);
  if (!in.run(cie_insns) || !in.run(r)) return false;

  const Row &row = in.row();
  if (!row.cfa_set || row.ra_signed) return false;
  if (row.cfa_reg != kSpColumn && row.cfa_reg != kFpColumn) return false;
  if (row.ra.how == How::same) return false;  // return address left in a register
  out->cfa_from_fp = row.cfa_reg == kFpColumn;
  out->cfa_offset = row.cfa_offset;
  out->ra_undefined = row.ra.how == How::undefined;
  out->ra_offset = row.ra.offset;
  out->fp_how = row.fp.how == How::offset      ? FpHow::offset
                : row.fp.how == How::undefined ? FpHow::undefined
                                               : FpHow::same;
  out->fp_offset = row.fp.offset;
  return true;
}

#else

bool rule_for_pc(uint64_t, Rule *) { return false; }

#endif

}  // namespace ovra::backtrace::cfi
