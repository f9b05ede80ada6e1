// Symbol look-up by address in a module opened with libdwfl, with the
// answer of dwfl_module_addrinfo (the symbol's name, the address's offset in
// it) but not its cost: that searches the whole symbol table on every call,
// which for a program with tens of thousands of symbols and thousands of
// distinct frames took seconds. An index of the symbols, built once, answers
// every address that a symbol with a size holds, and every address that no
// symbol can name. The rest, where only a symbol without a size (a label of
// hand-written assembly) could name the address and libdwfl's choice
// depends on the order of the table, is passed to libdwfl.
#pragma once

#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <vector>

namespace leak_report {

class SymbolIndex {
 public:
  explicit SymbolIndex(Dwfl_Module *mod);

  // As dwfl_module_addrinfo(mod, addr, offset, sym, ...): the name of the
  // symbol that holds addr and *offset, the offset of addr in it; null when
  // there is none.
  const char *find(GElf_Addr addr, GElf_Off *offset, GElf_Sym *sym) const;

 private:
  struct Entry {
    GElf_Addr value;
    GElf_Addr end;  // value + size
    int ndx;        // in the module's symbol table: the order of libdwfl's search
    bool global;    // in the part of the table searched first
    GElf_Sym sym;
    const char *name;
  };
  Dwfl_Module *mod_;
  bool usable_ = false;
  bool has_locals_ = false;  // libdwfl searches the local part second
  // The symbols with a size, and every symbol libdwfl considers, by value;
  // each with the largest end of the symbols up to it.
  std::vector<Entry> sized_;
  std::vector<GElf_Addr> sized_max_end_;
  std::vector<Entry> all_;
  std::vector<GElf_Addr> all_max_end_;
  // The symbols without a size, by value.
  std::vector<Entry> sizeless_;
};

}  // namespace leak_report
