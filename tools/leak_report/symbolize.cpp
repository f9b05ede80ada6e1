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
#include <unistd.h>

#include <unordered_map>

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
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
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

// The name of a function's DIE, from its own attributes or its origin's.
std::string die_function(Dwarf_Die *die) {
  Dwarf_Attribute attr;
  const char *linkage = nullptr;
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr ||
      dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr) != nullptr)
    linkage = dwarf_formstring(&attr);
  if (linkage != nullptr) return demangle(linkage);
  if (dwarf_attr_integrate(die, DW_AT_name, &attr) != nullptr) {
    const char *n = dwarf_formstring(&attr);
    if (n != nullptr) return n;
  }
  return "";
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
  ~Module() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

Symbolizer::Symbolizer(std::vector<std::string> dirs) : dirs_(std::move(dirs)) { elf_version(EV_CURRENT); }
Symbolizer::~Symbolizer() = default;

Symbolizer::Module *Symbolizer::module(const std::string &path) {
  auto it = modules_.find(path);
  if (it != modules_.end()) return it->second.get();
  auto m = std::make_unique<Module>();
  Module *result = nullptr;

  // Candidates: the symbol directories first, then the path itself.
  bool local_elf = false;
  const std::string local_id = build_id_of(path, &local_elf);
  std::vector<std::string> candidates;
  for (const std::string &dir : dirs_) {
    candidates.push_back(dir + "/" + basename_of(path));
    if (!path.empty() && path[0] == '/') candidates.push_back(dir + path);
    if (local_id.size() > 2) candidates.push_back(dir + "/.build-id/" + local_id.substr(0, 2) + "/" + local_id.substr(2) + ".debug");
  }
  candidates.push_back(path);

  for (const std::string &c : candidates) {
    bool is_elf = false;
    const std::string id = build_id_of(c, &is_elf);
    if (!is_elf) continue;
    if (c != path && !local_id.empty() && !id.empty() && id != local_id) {
      problems_.push_back(c + ": build id " + id + " is not that of " + path + " (" + local_id + "), not used");
      continue;
    }
    Dwfl *dwfl = dwfl_begin(&kCallbacks);
    if (dwfl == nullptr) break;
    dwfl_report_begin(dwfl);
    Dwfl_Module *mod = dwfl_report_elf(dwfl, basename_of(path).c_str(), c.c_str(), -1, 0, false);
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
    break;
  }
  if (result == nullptr && path != "<unknown>" && !path.empty())
    problems_.push_back(path + ": no readable copy with code (searched " + std::to_string(candidates.size()) +
                        " places)");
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
  const char *symname = dwfl_module_addrinfo(m->mod, addr, &offset, &sym, nullptr, nullptr, nullptr);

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
  // the address, then the DIEs that hold it: for an inlined instance its
  // caller's, not its origin's scopes, which dwarf_getscopes gives after it.
  Dwarf_Die inner;
  bool have_inner = false;
  if (cu != nullptr) {
    Dwarf_Die *scopes = nullptr;
    const int n = dwarf_getscopes(cu, addr - dbias, &scopes);
    for (int i = 0; i < n && !have_inner; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) {
        inner = scopes[i];
        have_inner = true;
      }
    }
    free(scopes);
  }
  Dwarf_Files *files = nullptr;
  size_t nfiles = 0;
  if (cu != nullptr && dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
  Dwarf_Die *chain = nullptr;
  const int depth = have_inner ? dwarf_getscopes_die(&inner, &chain) : 0;
  for (int i = 0; i < depth; ++i) {
    Dwarf_Die *s = &chain[i];
    const int tag = dwarf_tag(s);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    SourceFrame f;
    f.function = die_function(s);
    if (f.function.empty() && tag == DW_TAG_subprogram && symname != nullptr) f.function = demangle(symname);
    f.file = file;
    f.line = line;
    out.push_back(std::move(f));
    if (tag == DW_TAG_subprogram) break;
    // The caller's location is the inlined call's site.
    Dwarf_Attribute attr;
    Dwarf_Word w = 0;
    file.clear();
    line = 0;
    if (files != nullptr && dwarf_formudata(dwarf_attr(s, DW_AT_call_file, &attr), &w) == 0 && w < nfiles) {
      const char *cf = dwarf_filesrc(files, w, nullptr, nullptr);
      if (cf != nullptr) file = cf;
    }
    if (dwarf_formudata(dwarf_attr(s, DW_AT_call_line, &attr), &w) == 0) line = static_cast<int>(w);
  }
  free(chain);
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
