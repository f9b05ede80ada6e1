// Symbolisation through elfutils' libdwfl.
//
// A printed pc is the offset of the frame inside the mapping that held it,
// and that mapping is the module's executable load segment, mapped from
// its page-aligned start. The module address is therefore pc plus the
// segment's p_vaddr rounded down to the page (4 KiB; modules built for
// larger pages align their segments to them, which gives the same start).
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "symbol_index.h"
#include "symbolize.h"

namespace leak_report {
namespace {

constexpr uint64_t kPage = 4096;

std::string demangle(const char *name) {
  if (name == nullptr) return "";
  int status = 0;
  char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr || status != 0) {
    free(d);
    return name;
  }
  std::string out(d);
  free(d);
  return out;
}

std::string basename_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hex(const unsigned char *p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// The build id of an ELF file as hex, "" when it has none or is no ELF.
std::string build_id_of(const std::string &path, bool *is_elf) {
  *is_elf = false;
  // A log may name any path: only regular files are read (opening a FIFO
  // or a device could block or never end).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "";
  }
  std::string id;
  if (Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
    if (elf_kind(elf) == ELF_K_ELF) {
      *is_elf = true;
      const void *bits = nullptr;
      const ssize_t n = dwelf_elf_gnu_build_id(elf, &bits);
      if (n > 0) id = hex(static_cast<const unsigned char *>(bits), static_cast<size_t>(n));
    }
    elf_end(elf);
  }
  close(fd);
  return id;
}

char *g_debuginfo_path = nullptr;

const Dwfl_Callbacks kCallbacks = {
    dwfl_build_id_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    &g_debuginfo_path,
};

const char *linkage_name(Dwarf_Die *die) {
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr ||
      dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr) != nullptr)
    return dwarf_formstring(&attr);
  return nullptr;
}

// The declaration a DIE completes or instantiates (its DW_AT_abstract_origin,
// then its DW_AT_specification attribute), followed to its end; die itself
// when it has none.
Dwarf_Die declaration_of(Dwarf_Die *die) {
  Dwarf_Die at = *die;
  for (int i = 0; i < 8; ++i) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    if ((dwarf_attr(&at, DW_AT_abstract_origin, &attr) == nullptr &&
         dwarf_attr(&at, DW_AT_specification, &attr) == nullptr) ||
        dwarf_formref_die(&attr, &next) == nullptr)
      break;
    at = next;
  }
  return at;
}

// The namespaces and classes around a declaration, "cam::Pipeline::", found
// by a walk of its unit (for DIEs outside the unit being read).
std::string scope_prefix_walk(Dwarf_Die *decl) {
  Dwarf_Die *scopes = nullptr;
  const int n = dwarf_getscopes_die(decl, &scopes);
  std::string prefix;
  for (int i = n - 1; i >= 1; --i) {  // scopes[0] is decl itself
    const int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type)
      continue;
    const char *name = dwarf_diename(&scopes[i]);
    prefix += name != nullptr ? name : tag == DW_TAG_namespace ? "(anonymous namespace)" : "{unnamed type}";
    prefix += "::";
  }
  free(scopes);
  return prefix;
}

// Where the scopes of a unit's DIEs are looked up: the unit's own table,
// filled in the one walk of its tree, and for DIEs of other units a walk
// of theirs, kept per DIE.
struct Scopes {
  Dwarf_Off unit = 0;                                  // offset of the unit's DIE
  const std::vector<std::string> *names = nullptr;     // prefixes, "" first
  const std::unordered_map<Dwarf_Off, uint32_t> *of = nullptr;  // DIE -> prefix, when not ""
  std::unordered_map<Dwarf_Off, std::string> *other = nullptr;  // DIEs of other units

  std::string prefix(Dwarf_Die *d) const {
    Dwarf_Die cu;
    if (dwarf_diecu(d, &cu, nullptr, nullptr) != nullptr && dwarf_dieoffset(&cu) == unit) {
      auto it = of->find(dwarf_dieoffset(d));
      return it == of->end() ? std::string() : (*names)[it->second];
    }
    auto [it, added] = other->try_emplace(dwarf_dieoffset(d));
    if (added) it->second = scope_prefix_walk(d);
    return it->second;
  }
};

// A type as the demangler spells it ("char const*", "cam::State&"),
// typedefs resolved as in a mangled name; "?" for what it cannot tell.
std::string type_name(Dwarf_Die *type, const Scopes &scopes, int depth = 0) {
  if (type == nullptr || depth > 16) return "?";
  Dwarf_Attribute attr;
  Dwarf_Die inner, *pinner = nullptr;
  if (dwarf_attr(type, DW_AT_type, &attr) != nullptr && dwarf_formref_die(&attr, &inner) != nullptr) pinner = &inner;
  switch (dwarf_tag(type)) {
    case DW_TAG_base_type: {
      const char *n = dwarf_diename(type);
      if (n == nullptr) return "?";
      // DWARF names C's integer types in full: "long int", "long unsigned int".
      static const std::pair<const char *, const char *> kBase[] = {
          {"long int", "long"},
          {"long unsigned int", "unsigned long"},
          {"short int", "short"},
          {"short unsigned int", "unsigned short"},
          {"long long int", "long long"},
          {"long long unsigned int", "unsigned long long"},
      };
      for (const auto &[dwarf, demangled] : kBase)
        if (strcmp(n, dwarf) == 0) return demangled;
      return n;
    }
    case DW_TAG_pointer_type: return (pinner ? type_name(pinner, scopes, depth + 1) : "void") + "*";
    case DW_TAG_reference_type: return type_name(pinner, scopes, depth + 1) + "&";
    case DW_TAG_rvalue_reference_type: return type_name(pinner, scopes, depth + 1) + "&&";
    case DW_TAG_const_type: return (pinner ? type_name(pinner, scopes, depth + 1) : "void") + " const";
    case DW_TAG_volatile_type: return (pinner ? type_name(pinner, scopes, depth + 1) : "void") + " volatile";
    case DW_TAG_typedef: return pinner ? type_name(pinner, scopes, depth + 1) : "?";
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
    case DW_TAG_union_type:
    case DW_TAG_enumeration_type: {
      const char *n = dwarf_diename(type);
      return scopes.prefix(type) + (n != nullptr ? n : "{unnamed type}");
    }
    default: return "?";
  }
}

// "cam::Pipeline::Stage(cam::(anonymous namespace)::State*) const" from the
// DWARF of a C++ function that has no linkage name: the scopes of its
// declaration, its parameters' types and the constness of this.
std::string qualified_name(Dwarf_Die *die, const Scopes &scopes) {
  Dwarf_Die decl = declaration_of(die);
  const char *name = dwarf_diename(&decl);
  if (name == nullptr) return "";
  std::string out = scopes.prefix(&decl) + name + "(";
  bool first = true, is_const = false;
  // The parameters stand under the declaration and under the definition;
  // the first that has them with types gives them.
  Dwarf_Die holders[2] = {decl, *die};
  for (Dwarf_Die &holder : holders) {
    Dwarf_Die child;
    bool any = false;
    if (dwarf_child(&holder, &child) != 0) continue;
    do {
      if (dwarf_tag(&child) != DW_TAG_formal_parameter) continue;
      Dwarf_Die param = declaration_of(&child);
      Dwarf_Attribute attr;
      Dwarf_Die type;
      if (dwarf_attr(&param, DW_AT_type, &attr) == nullptr || dwarf_formref_die(&attr, &type) == nullptr) continue;
      any = true;
      bool artificial = false;
      Dwarf_Attribute flag;
      if (dwarf_attr_integrate(&child, DW_AT_artificial, &flag) != nullptr && dwarf_formflag(&flag, &artificial) == 0 &&
          artificial) {
        // this: a pointer to a const class for a const member function.
        Dwarf_Die pointee;
        if (dwarf_attr(&type, DW_AT_type, &attr) != nullptr && dwarf_formref_die(&attr, &pointee) != nullptr)
          is_const = dwarf_tag(&pointee) == DW_TAG_const_type;
        continue;
      }
      out += (first ? "" : ", ") + type_name(&type, scopes);
      first = false;
    } while (dwarf_siblingof(&child, &child) == 0);
    if (any) break;
  }
  return out + (is_const ? ") const" : ")");
}

bool is_cplusplus(Dwarf_Die *cu) {
  const int lang = dwarf_srclang(cu);
  return lang == DW_LANG_C_plus_plus || lang == DW_LANG_C_plus_plus_03 || lang == DW_LANG_C_plus_plus_11 ||
         lang == DW_LANG_C_plus_plus_14;
}

// The name of a function's DIE: its linkage name demangled; without one,
// in C++ (scopes given), its qualified name and parameters; else its plain
// name.
std::string die_function(Dwarf_Die *die, const Scopes *scopes) {
  if (const char *linkage = linkage_name(die)) return demangle(linkage);
  if (scopes != nullptr) {
    std::string q = qualified_name(die, *scopes);
    if (!q.empty()) return q;
  }
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(die, DW_AT_name, &attr) != nullptr) {
    const char *n = dwarf_formstring(&attr);
    if (n != nullptr) return n;
  }
  return "";
}

// The functions of one compilation unit, subprograms and inlined instances,
// in the order of the DIE tree, found in one walk of it. Asking libdw for
// the scopes of each address walks the unit once per address instead, which
// for units full of inlined templates costs milliseconds a frame.
struct UnitIndex {
  struct Func {
    Dwarf_Die die;
    int parent;    // enclosing function, -1 at the top
    uint32_t end;  // one past its last descendant in funcs
    uint32_t first_range, ranges;
    bool inlined;
  };
  std::vector<Func> funcs;
  std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>> ranges;  // [low, high)
  struct Top {
    Dwarf_Addr low, high;
    uint32_t func;
  };
  std::vector<Top> tops;  // ranges of the outermost functions, by low
  Dwarf_Files *files = nullptr;
  size_t nfiles = 0;
  bool cplusplus = false;
  Dwarf_Off offset = 0;
  // C++: the namespaces and classes around each declaration and type.
  std::vector<std::string> scope_names{""};
  std::unordered_map<Dwarf_Off, uint32_t> scope_of;
  std::unordered_map<Dwarf_Off, std::string> names;  // function names, by DIE

  void walk(Dwarf_Die *die, int parent, uint32_t scope) {
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0) return;
    do {
      const int tag = dwarf_tag(&child);
      int here = parent;
      uint32_t inner = scope;
      if (cplusplus) {
        const bool scoping = tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
                             tag == DW_TAG_union_type;
        if (scope != 0 && (scoping || tag == DW_TAG_subprogram || tag == DW_TAG_enumeration_type ||
                           tag == DW_TAG_typedef))
          scope_of.emplace(dwarf_dieoffset(&child), scope);
        if (scoping) {
          const char *name = dwarf_diename(&child);
          scope_names.push_back(scope_names[scope] +
                                (name != nullptr ? name : tag == DW_TAG_namespace ? "(anonymous namespace)"
                                                                                    : "{unnamed type}") +
                                "::");
          inner = static_cast<uint32_t>(scope_names.size() - 1);
        }
      }
      if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
        Func f;
        f.die = child;
        f.parent = parent;
        f.inlined = tag == DW_TAG_inlined_subroutine;
        f.first_range = static_cast<uint32_t>(ranges.size());
        Dwarf_Addr base, low, high;
        ptrdiff_t off = 0;
        while ((off = dwarf_ranges(&child, off, &base, &low, &high)) > 0)
          if (low < high) ranges.push_back({low, high});
        f.ranges = static_cast<uint32_t>(ranges.size()) - f.first_range;
        f.end = 0;
        here = static_cast<int>(funcs.size());
        funcs.push_back(f);
      }
      // Types and declarations hold no code; everything else may.
      if (tag != DW_TAG_base_type && tag != DW_TAG_pointer_type && tag != DW_TAG_typedef && tag != DW_TAG_member &&
          tag != DW_TAG_formal_parameter && tag != DW_TAG_variable && tag != DW_TAG_enumeration_type)
        walk(&child, here, inner);
      if (here != parent) funcs[static_cast<size_t>(here)].end = static_cast<uint32_t>(funcs.size());
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  void build(Dwarf_Die *cu) {
    cplusplus = is_cplusplus(cu);
    offset = dwarf_dieoffset(cu);
    walk(cu, -1, 0);
    for (uint32_t i = 0; i < funcs.size(); ++i)
      if (funcs[i].parent < 0)
        for (uint32_t r = 0; r < funcs[i].ranges; ++r)
          tops.push_back({ranges[funcs[i].first_range + r].first, ranges[funcs[i].first_range + r].second, i});
    std::sort(tops.begin(), tops.end(), [](const Top &a, const Top &b) { return a.low < b.low; });
    if (dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
  }

  bool holds(const Func &f, Dwarf_Addr a) const {
    for (uint32_t r = 0; r < f.ranges; ++r)
      if (ranges[f.first_range + r].first <= a && a < ranges[f.first_range + r].second) return true;
    return false;
  }

  // The innermost function holding a, or -1.
  int innermost(Dwarf_Addr a) const {
    auto it = std::upper_bound(tops.begin(), tops.end(), a, [](Dwarf_Addr x, const Top &t) { return x < t.low; });
    for (int back = 0; it != tops.begin() && back < 16; ++back) {
      --it;
      if (a >= it->high) continue;
      // Preorder: the last function of the subtree that holds a is the
      // deepest, as siblings do not overlap.
      int found = static_cast<int>(it->func);
      for (uint32_t i = it->func + 1; i < funcs[it->func].end; ++i)
        if (holds(funcs[i], a)) found = static_cast<int>(i);
      return found;
    }
    return -1;
  }
};

// A function's name through the unit's cache.
std::string unit_function(UnitIndex &unit, Dwarf_Die *die, std::unordered_map<Dwarf_Off, std::string> *other) {
  auto [it, added] = unit.names.try_emplace(dwarf_dieoffset(die));
  if (added) {
    Scopes scopes{unit.offset, &unit.scope_names, &unit.scope_of, other};
    it->second = die_function(die, unit.cplusplus ? &scopes : nullptr);
  }
  return it->second;
}

}  // namespace

bool symbolizer_available() { return true; }

struct Symbolizer::Module {
  Dwfl *dwfl = nullptr;
  Dwfl_Module *mod = nullptr;
  GElf_Addr bias = 0;
  struct Segment {
    uint64_t start;  // p_vaddr rounded down to the page
    uint64_t end;    // p_vaddr + p_memsz
  };
  std::vector<Segment> exec;
  std::unordered_map<uint32_t, std::vector<SourceFrame>> cache;
  std::unordered_map<Dwarf_Off, std::unique_ptr<UnitIndex>> units;  // by unit DIE offset
  std::unordered_map<Dwarf_Off, std::string> other_scopes;            // DIEs named across units
  std::unique_ptr<SymbolIndex> symbols;                               // made at the first look-up
  ~Module() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

Symbolizer::Symbolizer(std::vector<std::string> dirs) : dirs_(std::move(dirs)) { elf_version(EV_CURRENT); }
Symbolizer::~Symbolizer() = default;

void Symbolizer::expect_build_id(const std::string &module, const std::string &build_id) {
  if (!build_id.empty()) expected_[module] = build_id;
}

Symbolizer::Module *Symbolizer::module(const std::string &path) {
  auto it = modules_.find(path);
  if (it != modules_.end()) return it->second.get();
  auto m = std::make_unique<Module>();
  Module *result = nullptr;
  ModuleSymbols info;
  info.module = path;

  // A module replaced on disk while it ran prints as "PATH (deleted)": its
  // copies go by PATH, and what is at PATH now is another build.
  static const std::string kDeleted = " (deleted)";
  const bool deleted = path.size() > kDeleted.size() && path.ends_with(kDeleted);
  const std::string name = deleted ? path.substr(0, path.size() - kDeleted.size()) : path;
  bool local_elf = false;
  const std::string local_id = deleted ? "" : build_id_of(name, &local_elf);
  auto named = expected_.find(path);
  // The build id a copy must have: the log's, else the module's at its path.
  const std::string want = named != expected_.end() ? named->second : local_id;

  std::vector<std::string> candidates;
  if (want.size() > 2)
    for (const std::string &dir : dirs_)
      candidates.push_back(dir + "/.build-id/" + want.substr(0, 2) + "/" + want.substr(2) + ".debug");
  for (const std::string &dir : dirs_) {
    candidates.push_back(dir + "/" + basename_of(name));
    if (!name.empty() && name[0] == '/') candidates.push_back(dir + name);
  }
  if (!deleted) candidates.push_back(name);

  for (const std::string &c : candidates) {
    bool is_elf = false;
    const std::string id = build_id_of(c, &is_elf);
    if (!is_elf) continue;
    const bool own = c == name && !deleted;
    if (!want.empty() && !own && id != want) {
      problems_.push_back(c + ": build id " + (id.empty() ? "none" : id) + " is not that of " + path + " (" + want +
                          "), not used");
      continue;
    }
    Dwfl *dwfl = dwfl_begin(&kCallbacks);
    if (dwfl == nullptr) break;
    dwfl_report_begin(dwfl);
    Dwfl_Module *mod = dwfl_report_elf(dwfl, basename_of(name).c_str(), c.c_str(), -1, 0, false);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (mod == nullptr) {
      dwfl_end(dwfl);
      continue;
    }
    GElf_Addr bias = 0;
    Elf *elf = dwfl_module_getelf(mod, &bias);
    size_t phnum = 0;
    if (elf == nullptr || elf_getphdrnum(elf, &phnum) != 0) {
      dwfl_end(dwfl);
      continue;
    }
    m->exec.clear();
    for (size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) continue;
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
        m->exec.push_back({ph.p_vaddr & ~(kPage - 1), ph.p_vaddr + ph.p_memsz});
    }
    if (m->exec.empty()) {
      dwfl_end(dwfl);
      continue;
    }
    m->dwfl = dwfl;
    m->mod = mod;
    m->bias = bias;
    result = m.get();
    info.file = c;
    info.build_id = id;
    info.checked = own || (!want.empty() && id == want);
    Dwarf_Addr dwbias = 0;
    info.symbols = dwfl_module_getsymtab(mod) > 0 || dwfl_module_getdwarf(mod, &dwbias) != nullptr;
    if (!info.symbols)
      info.note = c + " has no symbols (stripped): give an unstripped copy with --symbols";
    else if (!info.checked)
      info.note = "symbols from " + c + ", build id not checked: " +
                  (deleted ? name + " was replaced while it ran" : name + " is not on this machine") +
                  " and the log names no build id for it; it may be another build";
    break;
  }
  if (result == nullptr && path != "<unknown>" && !path.empty()) {
    problems_.push_back(path + ": no readable copy with code (searched " + std::to_string(candidates.size()) +
                        " places)");
    info.note = "no symbols: no copy of " + name + " found" + (dirs_.empty() ? " (give one with --symbols)" : "");
  }
  if (path != "<unknown>" && !path.empty()) infos_.push_back(info);
  modules_.emplace(path, result != nullptr ? std::move(m) : nullptr);
  return result;
}

const std::vector<SourceFrame> &Symbolizer::lookup(const std::string &path, uint32_t pc) {
  static const std::vector<SourceFrame> kNone;
  Module *m = module(path);
  if (m == nullptr) return kNone;
  auto hit = m->cache.find(pc);
  if (hit != m->cache.end()) return hit->second;
  std::vector<SourceFrame> &out = m->cache[pc];

  // The executable segment that holds the offset; the first when none does.
  uint64_t vaddr = m->exec.front().start + pc;
  for (const auto &s : m->exec)
    if (s.start + pc < s.end) {
      vaddr = s.start + pc;
      break;
    }
  const Dwarf_Addr addr = vaddr + m->bias;

  GElf_Off offset = 0;
  GElf_Sym sym;
  if (!m->symbols) m->symbols = std::make_unique<SymbolIndex>(m->mod);
  const char *symname = m->symbols->find(addr, &offset, &sym);

  // A line only from the unit that covers the address: the line table of a
  // neighbouring unit would otherwise answer for code without DWARF.
  Dwarf_Addr dbias = 0;
  Dwarf_Die *cu = dwfl_module_addrdie(m->mod, addr, &dbias);
  std::string file;
  int line = 0;
  if (cu != nullptr)
    if (Dwfl_Line *l = dwfl_module_getsrc(m->mod, addr)) {
      const char *f = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
      if (f != nullptr) file = f;
    }
  // The innermost function (an inlined instance or a subprogram) that holds
  // the address, then the functions around it up to the subprogram; each
  // inlined instance's call site is its caller's location.
  if (cu != nullptr) {
    std::unique_ptr<UnitIndex> &unit = m->units[dwarf_dieoffset(cu)];
    if (!unit) {
      unit = std::make_unique<UnitIndex>();
      unit->build(cu);
    }
    for (int i = unit->innermost(addr - dbias); i >= 0; i = unit->funcs[static_cast<size_t>(i)].parent) {
      UnitIndex::Func &fn = unit->funcs[static_cast<size_t>(i)];
      SourceFrame f;
      // A function without a linkage name (internal linkage, a type of the
      // anonymous namespace in its signature) keeps its full name in the
      // symbol table, when that has a symbol starting where it does.
      Dwarf_Addr entry = 0;
      if (!fn.inlined && symname != nullptr && linkage_name(&fn.die) == nullptr &&
          (dwarf_entrypc(&fn.die, &entry) != 0 || entry + dbias == addr - offset))
        f.function = demangle(symname);
      else
        f.function = unit_function(*unit, &fn.die, &m->other_scopes);
      if (f.function.empty() && !fn.inlined && symname != nullptr) f.function = demangle(symname);
      f.file = file;
      f.line = line;
      out.push_back(std::move(f));
      if (!fn.inlined) break;
      Dwarf_Attribute attr;
      Dwarf_Word w = 0;
      file.clear();
      line = 0;
      if (unit->files != nullptr && dwarf_formudata(dwarf_attr(&fn.die, DW_AT_call_file, &attr), &w) == 0 &&
          w < unit->nfiles) {
        const char *cf = dwarf_filesrc(unit->files, w, nullptr, nullptr);
        if (cf != nullptr) file = cf;
      }
      if (dwarf_formudata(dwarf_attr(&fn.die, DW_AT_call_line, &attr), &w) == 0) line = static_cast<int>(w);
    }
  }
  if (out.empty() && symname != nullptr) {
    // No function in the DWARF covers the address (start-up code, hand
    // written assembly): the name from the symbol table, and no line, which
    // would be a neighbour's.
    SourceFrame f;
    f.function = demangle(symname);
    out.push_back(std::move(f));
  }
  return out;
}

Resolved symbolize(const Log &log, const std::vector<size_t> &reports, Symbolizer *symbolizer) {
  Resolved out(log.frames.size());
  std::vector<bool> done(log.frames.size());
  for (const size_t r : reports)
    for (const uint32_t f : log.reports[r].frames) {
      if (done[f]) continue;
      done[f] = true;
      const Frame &fr = log.frames[f];
      out[f] = symbolizer->lookup(log.strings[fr.module], fr.pc);
    }
  return out;
}

}  // namespace leak_report
