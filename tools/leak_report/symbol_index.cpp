// libdwfl's choice, which the index reproduces: it searches the global part
// of the symbol table, then, when no symbol with a size holds the address,
// the local part. Among the symbols with a size that hold the address it
// keeps, in table order, one that starts later or binds more strongly than
// the one kept so far, or that starts at the same place with a smaller size
// and no weaker binding (or the same size and a stronger binding). A
// symbol without a size is kept only when no symbol with a size holds the
// address: the last one in table order, in the address's section, that
// starts at or after the end of every symbol seen before it; it is given
// only when it also starts at or after the end of every symbol below the
// address. A symbol without a size that starts at the address, in the
// global part, spares the search of the local part.
#include "symbol_index.h"

#include <elf.h>

#include <algorithm>

namespace leak_report {
namespace {

int binding_value(const GElf_Sym &sym) {
  switch (GELF_ST_BIND(sym.st_info)) {
    case STB_GLOBAL: return 3;
    case STB_GNU_UNIQUE: return 2;
    case STB_WEAK: return 1;
    default: return 0;
  }
}

template <typename Entry>
void by_value(std::vector<Entry> *v, std::vector<GElf_Addr> *max_end = nullptr) {
  std::sort(v->begin(), v->end(), [](const Entry &a, const Entry &b) {
    return a.value != b.value ? a.value < b.value : a.ndx < b.ndx;
  });
  if (max_end == nullptr) return;
  max_end->resize(v->size());
  GElf_Addr m = 0;
  for (size_t i = 0; i < v->size(); ++i) max_end->at(i) = m = std::max(m, (*v)[i].end);
}

// The number of entries of v whose value is at most addr.
template <typename Entry>
size_t count_up_to(const std::vector<Entry> &v, GElf_Addr addr) {
  return static_cast<size_t>(
      std::upper_bound(v.begin(), v.end(), addr, [](GElf_Addr a, const Entry &e) { return a < e.value; }) -
      v.begin());
}

}  // namespace

SymbolIndex::SymbolIndex(Dwfl_Module *mod) : mod_(mod) {
  const int syments = dwfl_module_getsymtab(mod);
  const int first_global = dwfl_module_getsymtab_first_global(mod);
  if (syments < 0 || first_global < 0) return;  // libdwfl finds nothing either
  GElf_Addr bias = 0;
  Elf *elf = dwfl_module_getelf(mod, &bias);
  GElf_Ehdr ehdr;
  if (elf == nullptr || gelf_getehdr(elf, &ehdr) == nullptr) return;
  // Where symbols name function descriptors, libdwfl also tries a second
  // value of each symbol: not reproduced, every look-up goes to it.
  if (ehdr.e_machine == EM_PPC64 || ehdr.e_machine == EM_PPC || ehdr.e_type == ET_REL) return;
  has_locals_ = first_global > 1;
  const int global_start = first_global == 0 ? 1 : first_global;
  for (int i = 1; i < syments; ++i) {
    Entry e{};
    GElf_Word shndx = 0;
    Elf *symelf = nullptr;
    GElf_Addr symbias = 0;
    e.name = dwfl_module_getsym_info(mod, i, &e.sym, &e.value, &shndx, &symelf, &symbias);
    if (e.name == nullptr || e.name[0] == '\0' || e.sym.st_shndx == SHN_UNDEF) continue;
    const int type = GELF_ST_TYPE(e.sym.st_info);
    if (type == STT_SECTION || type == STT_FILE || type == STT_TLS) continue;
    e.ndx = i;
    e.global = i >= global_start;
    e.end = e.value + e.sym.st_size;
    if (e.end < e.value) return;  // a size past the address space: leave it to libdwfl
    all_.push_back(e);
    (e.sym.st_size != 0 ? sized_ : sizeless_).push_back(e);
  }
  by_value(&sized_, &sized_max_end_);
  by_value(&all_, &all_max_end_);
  by_value(&sizeless_);
  usable_ = true;
}

const char *SymbolIndex::find(GElf_Addr addr, GElf_Off *offset, GElf_Sym *sym) const {
  if (!usable_) return dwfl_module_addrinfo(mod_, addr, offset, sym, nullptr, nullptr, nullptr);

  // The symbols with a size that hold addr, in table order.
  std::vector<const Entry *> holding;
  for (size_t i = count_up_to(sized_, addr); i > 0 && sized_max_end_[i - 1] > addr; --i)
    if (sized_[i - 1].end > addr) holding.push_back(&sized_[i - 1]);
  std::sort(holding.begin(), holding.end(), [](const Entry *a, const Entry *b) { return a->ndx < b->ndx; });
  const auto choose = [&](bool global) -> const Entry * {
    const Entry *kept = nullptr;
    for (const Entry *e : holding) {
      if (e->global != global) continue;
      const int kb = kept != nullptr ? binding_value(kept->sym) : 0, eb = binding_value(e->sym);
      if (kept == nullptr || kept->value < e->value || kb < eb ||
          (kept->value == e->value && ((kept->sym.st_size > e->sym.st_size && kb <= eb) ||
                                       (kept->sym.st_size >= e->sym.st_size && kb < eb))))
        kept = e;
    }
    return kept;
  };
  const Entry *found = choose(true);
  if (found == nullptr) {
    // A global label at addr decides whether the local part is searched.
    for (size_t i = count_up_to(sizeless_, addr); i > 0 && sizeless_[i - 1].value == addr; --i)
      if (sizeless_[i - 1].global) return dwfl_module_addrinfo(mod_, addr, offset, sym, nullptr, nullptr, nullptr);
    if (has_locals_) found = choose(false);
  }
  if (found != nullptr) {
    *offset = addr - found->value;
    if (sym != nullptr) *sym = found->sym;
    return found->name;
  }
  // Only a label at or after the end of every symbol below addr could be
  // given.
  const size_t below = count_up_to(all_, addr);
  const GElf_Addr min_label = below > 0 ? all_max_end_[below - 1] : 0;
  const size_t labels = count_up_to(sizeless_, addr);
  if (labels > 0 && sizeless_[labels - 1].value >= min_label)
    return dwfl_module_addrinfo(mod_, addr, offset, sym, nullptr, nullptr, nullptr);
  return nullptr;
}

}  // namespace leak_report
